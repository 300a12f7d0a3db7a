/*
 * Empties a run's SearchState for reuse or disposal and supplies the steady clock that times its
 * stages. Working arrays go first, then the pools, and the ledger's current figure is cleared
 * last.
 */
#include "miner/state.h"

#include <chrono>

#include "miner/fptree/pools.h"

namespace {

template <typename T>
void free_array(T*& array) {
  delete[] array;
  // Nulling makes a repeated release harmless, since delete[] on null does nothing.
  array = nullptr;
}

}  // namespace

void release_run_arrays(SearchState& s) {
  free_array(s.column_used);
  free_array(s.column_stack);
  free_array(s.item_stack);
  free_array(s.header_position);
  free_array(s.row_links);
  free_array(s.path_buffer);
  free_array(s.row_buffer);
  free_array(s.scratch_counts);
  free_array(s.candidates);
  free_array(s.subtree_count);
  free_array(s.cooccur_count);
  free_array(s.touched_positions);
  s.row_buffer_capacity = 0;
  release_pools_memory(s);
  s.item2clmn = {};
  s.row_class = {};
  s.item_support = {};
  s.row_bits = {};
  for (std::vector<int32_t>& stream : s.path_cache) stream = {};
  s.path_cache_list = {};
  s.path_cache_listed = 0;
  // The cache must stop naming a node list once its records are gone.
  s.path_cache_nodes = kNoNode;
  s.ledger.current_exact = 0;
}

double stage_clock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
