/*
 * Hands the command line to the shell and returns its exit code.
 */
#include "shell/run.h"

int main(int argc, char** argv) { return shell::run(argc, argv); }
