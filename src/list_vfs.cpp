/*
 * Passes the arguments straight to run_list_vfs and returns its status.
 */
#include "vfs_listing.h"

int main(int argc, char** argv) { return vfs::run_list_vfs(argc, argv); }
