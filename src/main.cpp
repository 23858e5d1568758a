/*
 * Hands the arguments directly to run_insert_into_vfs, without run_console_program around it.
 */
#include "insert_into_vfs.h"

int main(int argc, char** argv) { return vfs::run_insert_into_vfs(argc, argv); }
