/*
 * Passes the command line to run_pruner and exits with its result.
 */
#include "pruner/driver.h"

int main(int argc, char** argv) { return run_pruner(argc, argv); }
