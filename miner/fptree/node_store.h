#pragma once
// The node store: node k's parts are element k of three arrays, so that a walk up, down or along
// a tree follows a reference with one load instead of first loading its page. Each array is one
// mapping of its own that grows with the tree, a piece of kPagesPerCommit pages at the least and a
// quarter of what it holds at the most (under a limit on address space, RLIMIT_AS, only the
// pieces asked for), so that the run's address space stays close to the memory it uses: a limit
// then lets through a run whose memory fits under it. A mapping that cannot grow in place moves,
// and the three arrays with it: nothing may hold a pointer into them across commit_node_pages,
// which the pool calls whenever it opens a page.

#include <cstddef>
#include <cstdint>

#include "miner/fptree/records.h"
#include "miner/memory.h"

// Every reference of a full store stays below kNoNode.
constexpr int32_t kMostNodePages = static_cast<int32_t>(kNoNode / kNodesPerPage);
// 2 MiB of NodeUp and of NodeRows, 8 MiB of FPNode: whole huge pages, where the system gives them.
constexpr int32_t kPagesPerCommit = 256;

struct NodeStore {
  FPNode* nodes = nullptr;
  NodeUp* ups = nullptr;
  NodeRows* rows = nullptr;
  // Pages that all three mappings have room for; written by reserve and commit only.
  int32_t reserved_pages = 0;
  // Pages the pool may use: whole pieces within the reservation.
  int32_t committed_pages = 0;
  // At most this many pages are reserved (0: no limit of its own); only tests set it.
  int32_t page_limit = 0;
  // A run that writes no biclusters never reads or writes a node's rows: the array then keeps its
  // first piece, and the reservation counts for the other two. Set by the pools before reserving.
  bool without_rows = false;
  // Each mapping's length in bytes, as unmapping it takes.
  size_t ups_bytes = 0;
  size_t nodes_bytes = 0;
  size_t rows_bytes = 0;
};

// Maps the store's first piece (kPagesPerCommit pages, or page_limit when that is fewer), each
// array aligned to a huge page, and commits nothing. Throws std::bad_alloc when the system refuses
// the mappings.
void reserve_node_store(NodeStore& store);
// Makes pages [0, pages) usable, growing the mappings when that is beyond the reservation (the
// arrays may move then: the store's pointers are the only ones that stay valid). Throws
// std::bad_alloc when that is beyond page_limit or kMostNodePages or the system refuses the memory;
// the store then keeps what it held.
void commit_node_pages(NodeStore& store, int32_t pages);
// Grows the mappings to hold as many pages as the system grants of the most a tree could use (the
// machine's memory in nodes, and under a limit on address space a quarter of it), halving the
// request down to what the store holds, and commits nothing more: room that several threads then
// fill at once without any of them growing, and so moving, the arrays. Returns the pages
// reserved.
int32_t reserve_node_room(NodeStore& store);
// Gives the memory of pages [from_page, to_page) back to the system, the mappings staying as they
// are (the pages read as zero when touched again): for the stretch of a parallel search's worker
// that has ended, so that its pages are freed while the others still mine rather than all at once
// on one thread when the store goes.
void drop_node_pages(NodeStore& store, int32_t from_page, int32_t to_page);
// Unmapping a store frees its pages on one thread, about 5 GB of them a second, and unmappings
// on several threads wait on each other; dropping its pages first goes side by side, about 2.5
// times as fast on this many threads, more no faster.
constexpr int32_t kPageDroppingThreads = 4;
// Gives the mappings back; the store is empty afterwards (page_limit and without_rows stay).
void release_node_store(NodeStore& store);
