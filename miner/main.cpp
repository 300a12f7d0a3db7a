// The miner's entry: checks the arguments, stores the thresholds and runs export mode or a
// mining run with its summary. The exit code is the number of biclusters (as the operating system
// reports it, its low 8 bits).

#include "miner/run.h"

int main(int argc, char** argv) { return run_miner(argc, argv); }
