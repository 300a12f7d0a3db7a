#pragma once
// The node store: node k's parts are element k of three arrays, so that a walk up, down or along
// a tree follows a reference with one load instead of first loading its page. Each array lies in
// one address range reserved up front; pages become usable as the pool needs them, a piece of
// kPagesPerCommit pages at a time, and the reservation is given back whole.

#include <cstddef>
#include <cstdint>

#include "miner/fptree/records.h"
#include "miner/memory.h"

// Every reference of a full store stays below kNoNode.
constexpr int32_t kMostNodePages = static_cast<int32_t>(kNoNode / kNodesPerPage);
// 2 MiB of NodeUp and of NodeRows, 8 MiB of FPNode: whole huge pages.
constexpr int32_t kPagesPerCommit = 256;

struct NodeStore {
  FPNode* nodes = nullptr;
  NodeUp* ups = nullptr;
  NodeRows* rows = nullptr;
  int32_t reserved_pages = 0;
  int32_t committed_pages = 0;
  // At most this many pages are reserved (0: no limit of its own); only tests set it.
  int32_t page_limit = 0;
  void* mapping = nullptr;
  size_t mapping_bytes = 0;
};

// Reserves the store's address ranges and commits nothing: room for at most the machine's memory
// in nodes, and where address space is limited, for at most a quarter of it. Throws
// std::bad_alloc when not even one page can be reserved.
void reserve_node_store(NodeStore& store);
// Makes pages [0, pages) usable. Throws std::bad_alloc when that is beyond the reservation or the
// system refuses the memory.
void commit_node_pages(NodeStore& store, int32_t pages);
// Gives the whole reservation back; the store is empty afterwards (page_limit stays).
void release_node_store(NodeStore& store);
