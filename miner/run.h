#pragma once
// The miner's command line: [-t N | --threads N] data_filename min_row_size min_column_size delta
// bicluster_type max_overlap [output_filename]. The thread option (the search's workers, 0 for one
// per core) changes nothing in the output. Thresholds are checked in that order; the first rejected one
// prints its message and ends the run with code 0 before any file is opened. min_column_size -1
// selects export mode. The command line is a front-end of the library: the run's lines go to
// standard output, its warnings to standard error, and a mining run appends its summary line.

// Runs the whole program; returns the exit code (the bicluster count, 0 after a usage or
// argument message and in export mode, 1 after running out of memory).
int run_miner(int argc, char** argv);
