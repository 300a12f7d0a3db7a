#pragma once
// The parallel search: the initial tree's positions mined by several workers, with the output of
// the one-thread search, byte for byte.
//
// What a position reads. Mining top-level position i reads the tree and the state its header and
// nodes are in once every later position is done: the rows handed up to i's nodes, the closure
// lists of their children, the active flags that later positions cleared (a later position whose
// transactions are exactly some of i's makes i inactive), the expanded flags later positions set
// for themselves, and the closure_done flags. All of that comes from the part of each later
// position that runs before its extension (the prefix counts, the absorbed items, the closure
// lists, the hand-up of rows). The extension below a position (its conditional trees, or the one
// candidate's closure counts) reads that state, writes only its own trees, arrays and the links
// past the ends of the row lists of that position's nodes (which the hand-ups set again before
// anyone reads them), and leaves nothing behind that a later position reads.
//
// So the first worker goes through every position once, in the one-thread order, on the run's
// own tree (search_tree with claims, claiming none): the prefix counts, closure lists and
// hand-ups, each position's extension left out. A list it frees stays on its node (each list is
// freed once, and nothing reads the pointer after that), so the tree keeps what every
// position's extension reads: the node's list, its row list, whose links inside stay as the
// hand-ups made them, and the later header entries, which no earlier position changes. The pass
// writes nothing of that again. For each position it notes the header entry as the position
// meets it and the ledger's figure at its extension, and then hands the position on.
//
// With a bicluster file the hand-ups of rows come first, all at once: a node's rows are its own
// followed by its children's, the last position first, whatever else the pass does, so the
// workers hand up the subtrees below a small depth side by side, and the first worker the few
// levels above, before the pass (whose hand-ups then only free the top-level lists).
//
// The pass's share. A position's prefix counts read the tree alone, so the worker that claims a
// position (the claims run a few positions ahead of the pass) makes them first, on the initial
// tree's node-link array, and keeps their path cache for its own mining; the pass takes them
// when it gets there, and walks the paths itself only for a position nobody has claimed yet. A
// position's closure lists depend only on those of the nodes below each of its nodes: when workers
// wait for the pass at a position of many nodes, the pass and they make the lists of stretches of
// its node-link array side by side, each into an arena, kept lists and sums of its own, which go to
// the pass's in the end; the ledger's and the closure memory's figures of the stretches are put
// together in their order, as the one-thread search meets them.
//
// The workers mine the extensions as the positions are passed, on that one tree, reading it only:
// each builds its trees in a stretch of pages of its own in the run's node store, keeps a copy of
// the header and of the row lists of the position it mines (the mining relinks the ends of those
// lists), and mines a position with search_tree claiming it alone, without hand-ups;
// compute_closures counts the lists already on the position's nodes instead of making them. The
// positions are claimed one at a time, from the last down, from a shared counter, so a worker that
// finishes a position takes the next one nobody has; the first worker joins them once its pass is
// done.
//
// The lists the pass makes. Only the worker that mines a position reads its nodes' lists, and the
// pass makes all of them while it passes that position: they go into an arena of the position's
// own, which can be taken back whole when the position is mined, whatever the lengths of its
// lists (the closure store's free lists serve one length each, and the lists lengthen as the pass
// goes down): those the pass freed leave their nodes, those it still reads move to its closure
// store. The pass runs far ahead of the workers, so the arenas of the positions passed and not
// mined would come to every list the pass ever made. While the arenas hold no more than their
// bound (the one-thread run's ledger peak beyond the initial tree, more on more threads, 32 MiB at
// least) they stay as they are, since taking one back walks the position's nodes again on the
// pass's thread; the pass only marks the lists it freed, after each position. Beyond it the pass takes
// back those of the positions mined, and then mines the passed positions nobody has claimed
// before it passes the next one, as long as one is left for every other worker, so that none of
// them waits on the pass meanwhile. When every worker has ended, the lists still held are freed as
// the one-thread search frees them at its end, and the arenas go back to the heap whole (the
// initial tree's nodes may still point into them: the tree is not searched again). None of this
// touches the ledger: a list counts as freed when the pass frees it, as in the one-thread search.
//
// Order of the output. Each position's biclusters (as the bicluster file's text when the sink
// takes text, else as records of numbers) and messages are kept in order in the position's slot,
// in chunks handed over as they fill. The run's own thread passes the slots on to the sink in the
// one-thread order: the chunks of the earliest unfinished position as they come, every finished
// one after it at once. The count, the exit code, standard output and the bicluster file are
// those of the one-thread search whatever the number of workers.
//
// Summary figures. The calls, nodes and tail nodes created and the biclusters are sums over the
// positions; the largest depth, live tail nodes and closure memory are maxima, and each of those
// is reached at a moment whose state a worker reproduces exactly. The node peak and the tail nodes
// at it are taken from the positions in the one-thread order, the first to reach the largest
// peak giving the tail nodes. The ledger's peak is put together the same way: node pages stay
// open until the run ends, so the one-thread search holds at any moment the largest number of
// pages any earlier position needed. A worker measures each of its positions from the ledger's
// figure the pass noted and the initial tree's pages alone, with the peak counted with the
// position's own pages and without them; in the one-thread order, a position's peak is the larger
// of the first and the second plus the pages the positions before it opened. The final tree size is
// that of the largest number of pages any position used. Every figure but the time is the
// one-thread run's.

#include <cstdint>

#include "miner/fptree/records.h"
#include "miner/state.h"

// Mines the initial tree of s (header table, own_count positions, from start down) with
// s.threads workers, handing biclusters to s.sink and messages to s.messages in the one-thread
// order, and sets the run statistics of s (final_tree_bytes included) as the one-thread search
// would. Runs the one-thread search itself when there are fewer than two positions or no worker
// could be started. Throws std::bad_alloc when memory runs out and RunCancelled once
// s.stop_requested is set or the sink cancels, after every worker has ended and released what it
// held.
void search_in_parallel(SearchState& s, HeaderEntry* table, int32_t own_count, int32_t start);

// The number of workers a thread count asks for: itself when positive, every core for 0.
int32_t resolve_threads(int32_t threads);
