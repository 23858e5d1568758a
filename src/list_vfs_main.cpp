/*
 * Runs run_list_vfs through run_console_program instead of calling it directly.
 */
#include "console_program.h"
#include "vfs_listing.h"

int main(int argc, char** argv) { return vfs::run_console_program(argc, argv, vfs::run_list_vfs); }
