/*
 * Runs the archive rebuild through run_console_program, whose result becomes the exit status.
 */
#include "console_program.h"
#include "insert_into_vfs.h"

int main(int argc, char** argv) { return vfs::run_console_program(argc, argv, vfs::run_insert_into_vfs); }
