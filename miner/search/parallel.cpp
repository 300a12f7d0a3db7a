#include "miner/search/parallel.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "miner/fptree/pools.h"
#include "miner/messages.h"
#include "miner/search/closure.h"
#include "miner/search/output.h"
#include "miner/search/search_tree.h"
#include "miner/sinks.h"

namespace {

// More workers than this would only copy the tree again and again.
constexpr int32_t kMostWorkers = 256;
// With a bicluster file every node's rows are handed up to its parent before the pass: the
// subtrees below this depth by all workers at once, the levels above by the first.
constexpr int32_t kHandUpDepth = 3;
constexpr int64_t kHandUpStretch = 1 << 16;
// How often the run's thread looks at the caller's stop flag while it waits for a position.
constexpr auto kStopPoll = std::chrono::milliseconds(20);
// The pass's arenas may always hold this much: a small tree's run is granted it beside its
// threads' share of memory.
constexpr int64_t kArenaBytesAtLeast = int64_t{32} << 20;

// What the worker that mined a position measured, from the state it began the position in (the
// initial tree's pages, the closure lists of the positions before).
struct PositionFigures {
  PageTrace trace;
  int32_t pages = 0;  // pages held when the position was done
  int32_t peak_live_nodes = 0;
  int32_t tail_nodes_at_peak = 0;
};

// What the pass left for one position: its header entry as the one-thread search meets it, and
// the ledger's figure and the closure memory at its extension (the lists of the positions before
// it, and its own, still held).
struct PassRecord {
  HeaderEntry entry;
  LedgerBytes ledger = 0;
  int64_t closure_bytes = 0;
};

struct Line {
  bool warning;
  std::string text;
};

// A block of output bytes, mapped on its own when large (allocate_scratch), so that it goes
// back to the system when freed instead of staying in the heap of the thread that filled it.
class OutputChunk {
 public:
  OutputChunk() = default;
  explicit OutputChunk(size_t capacity)
      : data_(static_cast<char*>(allocate_scratch(capacity))), capacity_(capacity) {}
  OutputChunk(OutputChunk&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  OutputChunk& operator=(OutputChunk&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~OutputChunk() { release(); }

  char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  size_t room() const { return capacity_ - size_; }
  char* end() const { return data_ + size_; }
  void grow_to(size_t size) { size_ = size; }
  void clear() { size_ = 0; }
  std::string_view view() const { return std::string_view(data_, size_); }
  // Room for at least n more bytes, keeping what it holds.
  void reserve_more(size_t n) {
    if (room() >= n)
      return;
    OutputChunk larger(std::max(2 * capacity_, size_ + n));
    if (size_ > 0)
      std::memcpy(larger.data_, data_, size_);
    larger.size_ = size_;
    *this = std::move(larger);
  }

 private:
  void release() {
    if (data_ != nullptr)
      free_scratch(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A chunk of a position's output: its bytes, or as many bytes next in the position's
// temporary file.
struct Piece {
  OutputChunk bytes;
  size_t on_disk = 0;

  static Piece in_memory(OutputChunk bytes) {
    Piece piece;
    piece.bytes = std::move(bytes);
    return piece;
  }
  static Piece in_file(size_t bytes) {
    Piece piece;
    piece.on_disk = bytes;
    return piece;
  }
};

// A position's temporary file, written by its worker (before the piece that names the bytes is
// handed over), read back and removed by the run's thread.
struct SpillFile {
  int fd = -1;
  std::string path;
  int64_t read = 0;     // by the run's thread
  bool failed = false;  // it could not be made or written: the rest stays in memory
};

// One top-level position's output, written by its worker, read by the run's thread.
struct Slot {
  std::deque<Piece> pieces;
  std::vector<Line> lines;
  bool done = false;
  PositionFigures figures;
  SpillFile spill;
  int64_t spilled = 0;  // by the worker
};

// What a worker adds to the run's statistics.
struct WorkerTotals {
  int64_t bicluster_count = 0;
  int32_t search_calls = 0;
  double total_nodes = 0;
  double total_tail_nodes = 0;
  int32_t max_depth = 0;
  int32_t max_path_tail_nodes = 0;
  int64_t peak_closure_bytes = 0;
  // The ledger's figure beyond the one it started from, for a worker whose pass went down to the
  // last position (every list it made is freed then); 0 for the others.
  LedgerBytes left_over = 0;
};

enum class Failure { kNone, kOutOfMemory, kCancelled };

// What making the lists of one stretch of a position's nodes did to the figures, as the one-thread
// search would have met them from the stretch's start on.
struct StretchFigures {
  LedgerBytes ledger = 0;       // the ledger's change
  LedgerBytes ledger_peak = 0;  // its highest point above the start, 0 at least
  int64_t closure_bytes = 0;
  int64_t closure_peak = 0;
  NodeRef top_with_list = kNoNode;
};

// A position's closure lists, made in stretches of its node-link array by the pass and the
// workers that wait for it. Posted by the pass (the fields up to figures, set while no one takes
// part); a stretch is taken from next, and a worker that took part adds its sums, lists and kept
// lists to the pass's under Shared::mutex before it counts its stretches done.
struct ClosureJob {
  HeaderEntry* header = nullptr;
  int32_t position = 0;
  int32_t own_count = 0;
  int32_t end = 0;
  const NodeRef* nodes = nullptr;
  size_t node_count = 0;
  size_t stretch = 0;  // nodes in each stretch but the last
  size_t stretches = 0;
  int32_t* cooccur = nullptr;                // the pass's cooccur_count
  ClosureArena* arena = nullptr;             // the position's arena
  std::vector<KeptClosure>* kept = nullptr;  // the pass's kept lists
  std::vector<StretchFigures> figures;       // by stretch
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Under Shared::mutex.
  bool open = false;    // stretches may be taken
  int32_t helpers = 0;  // threads taking part
  size_t done = 0;      // stretches done
};

// What a thread makes a job's lists with: its pieces (whose slabs the run frees when it ends), the
// lists it made in the job and the lists it freed.
struct JobHelp {
  ClosurePieces pieces;
  ClosureArena arena;
  std::vector<KeptClosure> kept;
};

// Who makes a position's prefix counts: the worker that claimed it, before the pass reaches it
// (kCounting, then kCounted), or the pass itself when it gets there first.
enum Counting : uint8_t { kNotCounted, kCounting, kCounted, kPassCounts };

struct Shared {
  const SearchState& run;    // the run's own record, its tree and row links as the pass left them
  const HeaderEntry* table;  // the initial header as the pass left it
  int32_t own_count;
  int32_t start;
  bool text;  // records go as the bicluster file's text
  // The run keeps row lists (its output_enabled, which the pass clears while it runs).
  bool with_rows;
  // Where the temporary files go: their names are this and ".part-XXXXXX".
  std::string spill_prefix;
  std::vector<PassRecord> records;  // by position
  // The initial tree's node-link arrays (HeaderEntry::list_begin and list_size), by position, as
  // the tree was laid out: the workers' copies of the header read their own arrays.
  std::vector<std::pair<uint32_t, uint32_t>> list_arrays;
  // By position: who makes its prefix counts (Counting), and where they lie once kCounted (the
  // claiming worker's array, which it keeps until the pass has passed the position).
  std::unique_ptr<std::atomic<uint8_t>[]> counting;
  std::vector<const int32_t*> counted;
  // By worker: the array it makes the counts of its positions in (own_count entries), which
  // outlives every worker, so that the pass never reads one freed.
  std::vector<std::vector<int32_t>> worker_counts;
  std::condition_variable counted_changed;  // under mutex
  ClosureJob job;
  std::condition_variable job_changed;  // under mutex: a thread left the job
  std::vector<JobHelp> help;            // by worker

  std::atomic<int32_t> next_position{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  // Under mutex.
  std::vector<Slot> slots;  // by position
  Failure failure = Failure::kNone;
  int32_t workers = -1;   // started, once all are (by the run's thread)
  int32_t prepared = 0;   // workers that hold their copies of what the pass changes
  int32_t handed_up = 0;  // workers done with the hand-up of the subtrees below kHandUpDepth
  // The next stretch of node references whose subtrees a worker hands up (kHandUpStretch).
  std::atomic<int64_t> next_stretch{0};
  std::vector<NodeRef> top_nodes;  // the initial tree's top level, as the stretches meet them
  int32_t passed_to;               // the positions from here on are passed
  // The pass, on the first worker's thread: the run's record and the lists it frees.
  SearchState* pass_run = nullptr;
  HeaderEntry* pass_table = nullptr;
  // The lists the pass freed on positions already taken back since it last gave them back
  // (free_closure, prepend_to_closure); those of other positions are marked freed where they lie.
  std::vector<KeptClosure> kept;
  // On the pass's thread: the lists it made while it passed each position, which only the worker
  // that mines the position reads; taken back once it is mined (retire_arena), when the arenas
  // hold more than their bound.
  std::vector<ClosureArena> arenas;     // by position
  ClosurePieces pieces;                 // of every arena
  std::vector<uint8_t> position_mined;  // by the pass's thread: 1 once the arena is taken back
  size_t arena_bytes = 0;               // of the arenas not taken back
  std::vector<int32_t> mined;           // under mutex: positions done since the pass last looked
  // A worker waiting for the pass to reach a position, by worker: the pass wakes only the
  // workers whose position it has passed, not every worker at every position.
  struct Waiting {
    std::condition_variable passed;
    int32_t position = INT32_MIN;  // INT32_MIN: not waiting
  };
  std::unique_ptr<Waiting[]> waiting;
  size_t waiting_count = 0;
  int32_t passing_on;     // the position whose output the run's thread passes on
  size_t held_bytes = 0;  // output held in memory for later positions
  // Chunks passed on, kept for the workers to fill again: a chunk first written costs a page
  // fault every 4 KiB.
  std::vector<OutputChunk> spare_chunks;
  size_t chunk_capacity = 0;
  size_t most_spare_chunks = 0;

  Shared(const SearchState& s, const HeaderEntry* t, int32_t own, int32_t first, bool as_text)
      : run(s),
        table(t),
        own_count(own),
        start(first),
        text(as_text),
        with_rows(s.output_enabled != 0),
        records(static_cast<size_t>(own)),
        list_arrays(static_cast<size_t>(own)),
        counting(std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(own))),
        counted(static_cast<size_t>(own), nullptr),
        slots(static_cast<size_t>(own)),
        arenas(static_cast<size_t>(own)),
        position_mined(static_cast<size_t>(own)) {
    next_position.store(own - 1);
    for (int32_t p = 0; p < own; ++p) {
      list_arrays[static_cast<size_t>(p)] = {t[p].list_begin, t[p].list_size};
      counting[static_cast<size_t>(p)].store(kNotCounted, std::memory_order_relaxed);
    }
    passing_on = own - 1;
    passed_to = own;
  }
  // Every temporary file is gone however the run ended.
  ~Shared() {
    for (int32_t* slab : pieces.slabs) delete[] slab;
    for (JobHelp& h : help) {
      for (int32_t* slab : h.pieces.slabs) delete[] slab;
    }
    for (Slot& slot : slots) {
      if (slot.spill.fd >= 0) {
        ::close(slot.spill.fd);
        ::unlink(slot.spill.path.c_str());
      }
    }
  }

  void fail(Failure f) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (failure == Failure::kNone)
        failure = f;
    }
    halt();
  }

  // Stops every worker, waiting or not.
  void halt() {
    stop.store(true);
    changed.notify_all();
    counted_changed.notify_all();
    for (size_t k = 0; k < waiting_count; ++k) waiting[k].passed.notify_all();
  }
};

// A worker's messages: kept for the slot of the position it mines, dropped while it passes one
// (the worker that mines it prints them).
class SlotMessages final : public MessageSink {
 public:
  void print(std::string_view line) override {
    if (recording_)
      lines_.push_back({false, std::string(line)});
  }
  void warn(std::string_view line) override {
    if (recording_)
      lines_.push_back({true, std::string(line)});
  }
  void record(bool on) { recording_ = on; }
  std::vector<Line> take() { return std::exchange(lines_, {}); }

 private:
  bool recording_ = false;
  std::vector<Line> lines_;
};

// A worker's biclusters, written into the chunks of the slot of the position it mines.
class SlotOutput final : public BiclusterSink {
 public:
  SlotOutput(Shared& shared, bool text, size_t chunk_bytes)
      : shared_(shared), text_(text), chunk_bytes_(chunk_bytes) {}
  bool wants_biclusters() const override { return true; }
  void open(MessageSink&) override {}
  void add(const int32_t* columns, const int32_t* items, int32_t column_count, const int32_t* rows,
           int32_t row_count) override {
    if (buffer_.capacity() == 0)
      buffer_ = take_chunk();
    if (text_) {
      buffer_.reserve_more(bicluster_text_bound(column_count, row_count));
      buffer_.grow_to(static_cast<size_t>(
          put_bicluster_text(buffer_.end(), columns, column_count, rows, row_count) -
          buffer_.data()));
    } else {
      buffer_.reserve_more(
          (2 * static_cast<size_t>(column_count) + static_cast<size_t>(row_count) + 2) *
          sizeof(int32_t));
      append_ints(&column_count, 1);
      append_ints(columns, column_count);
      append_ints(items, column_count);
      append_ints(&row_count, 1);
      append_ints(rows, row_count);
    }
    if (buffer_.size() >= chunk_bytes_)
      hand_over();
  }
  bool close(bool) override { return true; }

  void begin(int32_t position) { position_ = position; }
  // The rest of the buffer, then the end of the position, with its lines and figures.
  void end(std::vector<Line> lines, const PositionFigures& figures) {
    if (!buffer_.empty())
      hand_over();
    {
      std::lock_guard<std::mutex> hold(shared_.mutex);
      Slot& slot = shared_.slots[static_cast<size_t>(position_)];
      slot.lines = std::move(lines);
      slot.figures = figures;
      slot.done = true;
      shared_.mined.push_back(position_);
    }
    shared_.changed.notify_all();
  }

 private:
  void append_ints(const int32_t* values, int32_t n) {
    const size_t bytes = static_cast<size_t>(n) * sizeof *values;
    if (bytes > 0)
      std::memcpy(buffer_.end(), values, bytes);
    buffer_.grow_to(buffer_.size() + bytes);
  }

  OutputChunk take_chunk() {
    {
      std::lock_guard<std::mutex> hold(shared_.mutex);
      if (!shared_.spare_chunks.empty()) {
        OutputChunk chunk = std::move(shared_.spare_chunks.back());
        shared_.spare_chunks.pop_back();
        return chunk;
      }
    }
    return OutputChunk(shared_.chunk_capacity);
  }

  // The buffer goes to the slot in memory, unless the output held for later positions would
  // then pass its bound: a position that is not being passed on then writes it to its temporary
  // file, so that memory stays bounded however long the earliest position takes.
  void hand_over() {
    Slot& slot = shared_.slots[static_cast<size_t>(position_)];
    bool to_disk;
    {
      std::lock_guard<std::mutex> hold(shared_.mutex);
      to_disk = position_ != shared_.passing_on && !slot.spill.failed &&
                shared_.held_bytes + buffer_.size() > shared_.run.tuning.held_output_bytes_at_most;
      if (!to_disk) {
        shared_.held_bytes += buffer_.size();
        slot.pieces.push_back(Piece::in_memory(std::move(buffer_)));
      }
    }
    if (to_disk) {
      const bool written = spill(slot);
      std::lock_guard<std::mutex> hold(shared_.mutex);
      if (written) {
        slot.pieces.push_back(Piece::in_file(buffer_.size()));
        buffer_.clear();  // kept for the next records
      } else {
        slot.spill.failed = true;
        shared_.held_bytes += buffer_.size();
        slot.pieces.push_back(Piece::in_memory(std::move(buffer_)));
      }
    }
    shared_.changed.notify_all();
  }

  // Appends the buffer to the slot's temporary file, made on first use; false when it cannot.
  bool spill(Slot& slot) {
    SpillFile& file = slot.spill;
    if (file.fd < 0) {
      std::string name = shared_.spill_prefix + ".part-XXXXXX";
      const int fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0)
        return false;
      std::lock_guard<std::mutex> hold(shared_.mutex);
      file.fd = fd;
      file.path = std::move(name);
    }
    const char* at = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
      const ssize_t n = ::pwrite(file.fd, at, left, static_cast<off_t>(slot.spilled));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      at += n;
      left -= static_cast<size_t>(n);
      slot.spilled += n;
    }
    return true;
  }

  Shared& shared_;
  bool text_;
  size_t chunk_bytes_;
  int32_t position_ = -1;
  OutputChunk buffer_;
};

// The pass reports nothing: the worker that mines a position prints its messages.
class NoMessages final : public MessageSink {
 public:
  void print(std::string_view) override {}
  void warn(std::string_view) override {}
};

template <typename T>
T* copy_array(const T* from, size_t n, size_t room) {
  T* to = new T[std::max<size_t>(room, 1)];
  if (from != nullptr && n > 0)
    std::memcpy(to, from, n * sizeof(T));
  return to;
}

// Gives w what the search reads of the run's record r before the pass begins: the thresholds, the
// item columns, the stacks, working arrays of the same sizes, room for row links of its own, the
// run's node store with pages [first_page, end_page) for the trees it builds, and the run's
// figures of the initial tree.
void prepare_worker(const SearchState& r, SearchState& w, int32_t first_page, int32_t end_page) {
  w.min_row_size = r.min_row_size;
  w.min_column_size = r.min_column_size;
  w.delta = r.delta;
  w.bicluster_type = r.bicluster_type;
  w.max_overlap = r.max_overlap;
  w.output_enabled = r.output_enabled;
  w.row_count = r.row_count;
  w.column_count = r.column_count;
  w.stored_rows = r.stored_rows;
  w.stored_columns = r.stored_columns;
  w.item_count = r.item_count;
  w.max_transaction_length = r.max_transaction_length;
  w.frequent_item_count = r.frequent_item_count;
  w.item2clmn = r.item2clmn;
  w.tuning = r.tuning;

  const auto L = static_cast<size_t>(std::max(r.max_transaction_length, 0));
  const auto F = static_cast<size_t>(std::max(r.frequent_item_count, 0));
  w.depth = r.depth;
  w.column_stack = copy_array(r.column_stack, L + 1, L + 1);
  w.item_stack = copy_array(r.item_stack, L + 1, L + 1);
  const auto columns = static_cast<size_t>(std::max(r.stored_columns, 1));
  w.column_used = copy_array(r.column_used, columns, columns);
  w.path_buffer = new int32_t[std::max<size_t>(L, 1)];
  w.row_buffer_capacity = r.row_buffer_capacity;
  w.row_buffer = new int32_t[std::max<size_t>(static_cast<size_t>(r.row_buffer_capacity), 1)];
  const auto rows = static_cast<size_t>(std::max(r.stored_rows, 0));
  // The mining below a position relinks the ends of its nodes' row lists: a copy of its own,
  // filled for each position. Without a bicluster file the links are never read.
  w.row_links = new RowLink[r.output_enabled != 0 ? std::max<size_t>(rows, 1) : 1];
  w.scratch_counts = new int32_t[std::max<size_t>(F, 1)];
  w.candidates = new Candidate[std::max<size_t>(F, 1)];
  w.subtree_count = new int32_t[std::max<size_t>(F, 1)]();
  w.cooccur_count = new int32_t[std::max<size_t>(F, 1)];
  w.touched_positions = new int32_t[std::max<size_t>(F, 1)];

  init_pools(w);
  // The run's store, unmapped by the run alone: the initial tree is only read, the pages from
  // first_page on are this worker's.
  release_node_store(w.store);
  w.store.nodes = r.store.nodes;
  w.store.ups = r.store.ups;
  w.store.rows = r.store.rows;
  w.store.reserved_pages = end_page;
  w.store.committed_pages = first_page;
  w.store.page_limit = end_page;
  // The one-thread search goes on filling the initial tree's last page: this worker's first page
  // stands for it, as far as it is used, and is held, as the run's is, without a page opened.
  w.pages_held = first_page + (r.pages_held - r.current_page);
  w.page_count = w.pages_held;
  commit_node_pages(w.store, w.pages_held);
  w.current_page = first_page;
  w.used_in_page = r.used_in_page;

  w.live_nodes = r.live_nodes;
  w.peak_live_nodes = r.peak_live_nodes;
  w.tail_nodes_at_peak = r.tail_nodes_at_peak;
  w.path_tail_nodes = r.path_tail_nodes;
  w.max_path_tail_nodes = r.max_path_tail_nodes;
  w.peak_closure_bytes = r.peak_closure_bytes;
}

struct Worker {
  Shared* shared = nullptr;
  pthread_t thread{};
  int32_t index = 0;
  int32_t first_page = 0;
  int32_t end_page = 0;
  bool runs_pass = false;  // the first: it passes the initial tree before it mines
  WorkerTotals totals;
};

// Copies the row list (head, tail) of the run's links into w's: the links inside a list the pass
// has handed up stay as they are, the one past its end is the pass's to set.
void copy_row_list(const RowLink* from, RowLink* to, RowRef head, RowRef tail) {
  if (head == kNoRow)
    return;
  for (RowRef r = head; r != tail; r = from[r].next) to[r] = from[r];
  to[tail].row = from[tail].row;
}

// A worker's search of one position of the initial tree, which it only reads.
class OnePosition final : public PositionClaims {
 public:
  explicit OnePosition(int32_t position) : position_(position) {}
  Claim claim(int32_t position) override {
    return position == position_ ? Claim::kMine : Claim::kSkip;
  }
  bool finish(int32_t) override { return false; }
  bool hands_up() const override { return false; }

 private:
  int32_t position_;
};

// What a worker mines with: its record, its copy of the header (table), where its output goes,
// and the pages of the initial tree in its stretch of the store.
struct WorkerMining {
  Shared& shared;
  int32_t index;
  SearchState& w;
  HeaderEntry* table;
  int32_t first_page;
  int32_t initial_pages;
  SlotMessages& messages;
  SlotOutput& output;
  WorkerTotals& totals;
  int32_t* prefix_counts;  // own_count entries: the counts of the position it mines
};

// Takes stretches of the posted job and makes their lists on w (the thread's own record, which it
// is not using meanwhile) until none is left, then hands what it made to the pass. The caller
// has joined the job (Shared::job.helpers) under the mutex; this leaves it.
void help_with_closures(Shared& shared, JobHelp& help, SearchState& w) {
  ClosureJob& job = shared.job;
  const MemoryLedger ledger = w.ledger;
  const int64_t closure_bytes = w.closure_bytes;
  const int64_t peak_closure_bytes = w.peak_closure_bytes;
  ClosureArena* const arena = std::exchange(w.closure_arena, &help.arena);
  std::vector<KeptClosure>* const kept = std::exchange(w.kept_closures, &help.kept);
  // No position is taken back while a job runs: the pass waits for it.
  const uint8_t* const taken_back =
      std::exchange(w.kept_positions_taken_back, shared.position_mined.data());
  help.arena.pieces_from = &help.pieces;
  size_t taken = 0;
  try {
    for (size_t c = job.next.fetch_add(1); c < job.stretches; c = job.next.fetch_add(1)) {
      if (taken++ == 0)
        std::fill(w.cooccur_count, w.cooccur_count + job.end, 0);
      w.ledger = MemoryLedger();
      w.closure_bytes = 0;
      w.peak_closure_bytes = 0;
      const size_t from = c * job.stretch;
      StretchFigures& f = job.figures[c];
      f.top_with_list =
          compute_some_closures(w, job.header, job.position, job.own_count, job.end,
                                job.nodes + from, std::min(job.stretch, job.node_count - from));
      f.ledger = w.ledger.current_exact;
      f.ledger_peak = w.ledger.peak_exact;
      f.closure_bytes = w.closure_bytes;
      f.closure_peak = w.peak_closure_bytes;
    }
  } catch (const std::bad_alloc&) {
    job.failed.store(true);
  }
  w.ledger = ledger;
  w.closure_bytes = closure_bytes;
  w.peak_closure_bytes = peak_closure_bytes;
  w.closure_arena = arena;
  w.kept_closures = kept;
  w.kept_positions_taken_back = taken_back;
  {
    std::lock_guard<std::mutex> hold(shared.mutex);
    if (taken > 0) {
      for (int32_t k = 0; k < job.end; ++k) job.cooccur[k] += w.cooccur_count[k];
      try {
        job.kept->insert(job.kept->end(), help.kept.begin(), help.kept.end());
        ClosureArena& to = *job.arena;
        to.pieces.insert(to.pieces.end(), help.arena.pieces.begin(), help.arena.pieces.end());
        to.long_lists.insert(to.long_lists.end(), help.arena.long_lists.begin(),
                             help.arena.long_lists.end());
        to.bytes += help.arena.bytes;
        // The pieces of the arenas taken back lie with the pass, which takes none while the job
        // runs: the helper takes some back for the next job instead of opening slabs of its own.
        std::vector<int32_t*>& spare = shared.pieces.spare;
        while (help.pieces.spare.size() < ClosurePieces::kSlabPieces && !spare.empty()) {
          help.pieces.spare.push_back(spare.back());
          spare.pop_back();
        }
      } catch (const std::bad_alloc&) {
        // The lists not handed over go with the run's end: their pieces with the slabs, the long
        // ones here.
        for (int32_t* list : help.arena.long_lists) delete[] list;
        job.failed.store(true);
      }
      help.kept.clear();
      help.arena = ClosureArena();
      job.done += taken;
    }
    --job.helpers;
  }
  shared.job_changed.notify_all();
}

// Whether position i's prefix counts can be made apart from its search: the counts serve the
// several-node case alone, and are walked on the initial tree's node-link array of i, which a
// small tree has none of (the search then counts as it goes).
bool countable(const WorkerMining& m, int32_t i) {
  const NodeRef first = m.table[i].node_link;
  return first != kNoNode && node_at(m.w, first).node_link != kNoNode &&
         m.shared.list_arrays[static_cast<size_t>(i)].second != 0;
}

// Makes the prefix counts of a countable position i into m.prefix_counts, with the path cache of
// m.w, as the one-thread search makes them.
void count_position(WorkerMining& m, int32_t i) {
  const auto [list_begin, list_size] = m.shared.list_arrays[static_cast<size_t>(i)];
  std::fill(m.prefix_counts, m.prefix_counts + i, 0);
  count_listed_prefixes(m.w, m.table[i].node_link, m.shared.run.list_nodes + list_begin, list_size,
                        i, m.prefix_counts);
}

// Before the pass reaches position i, the worker that claimed it makes i's prefix counts, for the
// pass and for its own mining: the paths are walked once, and not on the pass's thread, which
// bounds the search when the workers keep up with it. False when the pass got there first, or i
// is not countable.
bool count_ahead(WorkerMining& m, int32_t i) {
  Shared& shared = m.shared;
  if (!countable(m, i))
    return false;
  uint8_t expected = kNotCounted;
  if (!shared.counting[static_cast<size_t>(i)].compare_exchange_strong(expected, kCounting))
    return false;
  try {
    count_position(m, i);
  } catch (...) {
    {
      std::lock_guard<std::mutex> hold(shared.mutex);
      shared.counting[static_cast<size_t>(i)].store(kPassCounts);
    }
    shared.counted_changed.notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> hold(shared.mutex);
    shared.counted[static_cast<size_t>(i)] = m.prefix_counts;
    shared.counting[static_cast<size_t>(i)].store(kCounted);
  }
  shared.counted_changed.notify_all();
  return true;
}

// Mines position i on m.w as the one-thread search mines it, from the state the pass left and
// recorded, once the pass has passed it, and hands its output and figures to the slot.
void mine_claimed(WorkerMining& m, int32_t i) {
  Shared& shared = m.shared;
  SearchState& w = m.w;
  HeaderEntry* const table = m.table;
  SlotMessages& messages = m.messages;
  SlotOutput& output = m.output;
  const int32_t index = m.index;
  const int32_t first_page = m.first_page;
  const int32_t initial_pages = m.initial_pages;
  bool counted = count_ahead(m, i);
  {
    std::unique_lock<std::mutex> hold(shared.mutex);
    Shared::Waiting& waiting = shared.waiting[static_cast<size_t>(index)];
    waiting.position = i;
    ClosureJob& job = shared.job;
    for (;;) {
      // A worker waiting for the pass helps it make the lists of the position it is at.
      waiting.passed.wait(hold, [&] {
        return shared.passed_to <= i || shared.stop.load() ||
               (job.open && job.next.load() < job.stretches);
      });
      if (shared.passed_to <= i || shared.stop.load())
        break;
      ++job.helpers;
      hold.unlock();
      help_with_closures(shared, shared.help[static_cast<size_t>(index)], w);
      hold.lock();
    }
    waiting.position = INT32_MIN;
  }
  if (shared.stop.load())
    throw RunCancelled();
  const PassRecord& record = shared.records[static_cast<size_t>(i)];
  // The later entries are as the pass left them, and no earlier position changes them; the
  // earlier ones are only read for what never changes.
  table[i] = record.entry;
  for (int32_t j = i + 1; j < shared.own_count; ++j) table[j] = shared.table[j];
  for (int32_t j = i; j < shared.own_count; ++j) table[j].list_size = 0;
  if (w.output_enabled != 0) {
    const RowLink* links = shared.run.row_links;
    copy_row_list(links, w.row_links, record.entry.rows_head, record.entry.rows_tail);
    for (NodeRef x = record.entry.node_link; x != kNoNode; x = node_at(w, x).node_link)
      copy_row_list(links, w.row_links, rows_at(w, x).rows_head, rows_at(w, x).rows_tail);
  }
  // Each position is measured from the initial tree's pages: the pages an earlier position of
  // this worker opened stay committed, and are reused, but leave the ledger.
  w.ledger.current_exact = record.ledger;
  w.ledger.peak_exact = record.ledger;
  w.pages_held = initial_pages;
  w.page_count = initial_pages;
  w.current_page = first_page;
  w.used_in_page = shared.run.used_in_page;
  w.closure_bytes = record.closure_bytes;
  PageTrace trace;
  w.page_trace = &trace;
  w.peak_live_nodes = w.live_nodes;
  w.tail_nodes_at_peak = 0;
  messages.record(true);
  output.begin(i);
  OnePosition one(i);
  w.claims = &one;
  if (!counted && countable(m, i)) {
    count_position(m, i);
    counted = true;
  }
  if (counted)
    w.counted_prefixes = m.prefix_counts;
  search_tree(w, table, shared.own_count, 0, i);
  w.counted_prefixes = nullptr;
  --w.search_calls;  // the search over the initial tree is the pass's
  w.page_trace = nullptr;
  trace.peak = std::max(trace.peak, w.ledger.peak_exact);
  trace.rest_peak = std::max(trace.rest_peak, w.ledger.peak_exact - trace.extra_page_bytes);
  PositionFigures figures;
  figures.trace = trace;
  figures.pages = shared.run.pages_held + (w.pages_held - initial_pages);
  figures.peak_live_nodes = w.peak_live_nodes;
  figures.tail_nodes_at_peak = w.tail_nodes_at_peak;
  // Anything left beyond the position's pages would be left by the one-thread search too.
  m.totals.left_over += w.ledger.current_exact - record.ledger -
                        LedgerBytes{kPageBytes} * (w.pages_held - initial_pages);
  messages.record(false);
  output.end(messages.take(), figures);
}

// Once position p is mined, no worker reads its nodes' lists: those the pass has freed leave their
// nodes, those it still uses move to its closure store, and the arena's pieces become spare ones.
void retire_arena(Shared& shared, int32_t p) {
  SearchState& s = *shared.pass_run;
  ClosureArena& arena = shared.arenas[static_cast<size_t>(p)];
  if (!arena.pieces.empty() || !arena.long_lists.empty()) {
    for (NodeRef x = shared.records[static_cast<size_t>(p)].entry.node_link; x != kNoNode;
         x = node_at(s, x).node_link) {
      FPNode& node = node_at(s, x);
      if (node.closure == nullptr)
        continue;
      node.closure = list_marked_freed(node.closure) ? nullptr : move_closure_to_store(s, node.closure);
    }
    shared.pieces.spare.insert(shared.pieces.spare.end(), arena.pieces.begin(), arena.pieces.end());
    for (int32_t* list : arena.long_lists) delete[] list;
    shared.arena_bytes -= arena.bytes;
    arena = ClosureArena();
  }
  shared.position_mined[static_cast<size_t>(p)] = 1;
}

// The lists the pass noted lie in the store (their positions were taken back before it freed
// them) and go back to it; then the arenas of the positions mined since (done) are taken back.
// The pass marks the lists of the other positions as it frees them
// (SearchState::kept_positions_taken_back), so that what it notes stays few.
void sort_kept(Shared& shared, const std::vector<int32_t>& done) {
  give_back_kept_closures(*shared.pass_run, shared.kept);
  for (const int32_t p : done) retire_arena(shared, p);
}

// The arenas' long lists go back to the heap (their pieces go with the slabs), whatever lists of
// them the nodes still point at: for a run that failed, and after free_left_lists.
void drop_arenas(Shared& shared) {
  shared.pass_run->closure_arena = nullptr;
  for (ClosureArena& arena : shared.arenas) {
    for (int32_t* list : arena.long_lists) delete[] list;
    arena = ClosureArena();
  }
  shared.arena_bytes = 0;
}

// Once every worker has ended, the lists still held go as the one-thread search frees them at its
// end: those on the children of the positions whose lists were never counted (table, the pass's
// header). A list in an arena is accounted as freed and leaves its node (unless the pass has freed
// it already), one in the closure store goes back to it; the arenas go after them.
void free_left_lists(Shared& shared, HeaderEntry* table) {
  SearchState& s = *shared.pass_run;
  s.closure_arena = nullptr;
  sort_kept(shared, {});
  std::vector<KeptClosure> accounted;
  for (int32_t p = 0; p < shared.own_count && s.closure_bytes != 0; ++p) {
    if (table[p].closure_done != 0)
      continue;
    for (NodeRef n = table[p].node_link; n != kNoNode; n = node_at(s, n).node_link) {
      for (NodeRef c = node_at(s, n).first_child; c != kNoNode; c = node_at(s, c).next_sibling) {
        FPNode& child = node_at(s, c);
        if (child.closure == nullptr)
          continue;
        const auto position = static_cast<size_t>(node_up(s, c).position);
        if (shared.position_mined[position] != 0) {
          free_closure(s, child);
        } else {
          if (!list_marked_freed(child.closure)) {
            s.kept_closures = &accounted;
            free_closure(s, child);
            s.kept_closures = nullptr;
            accounted.clear();
          }
          child.closure = nullptr;
        }
      }
    }
  }
  drop_arenas(shared);
}

// The run's own search over the initial tree, passing every position: it notes each position's
// entry before the pass changes it and the figures at its extension, and then hands the
// position to the workers. The pass runs far ahead of the workers, and the lists it makes stay
// until the positions that read them are mined: while its arenas hold more than their bound
// (arena_bytes_at_most), it takes back those of the positions mined and mines passed positions
// nobody has claimed, so that they stay bounded without the pass waiting on the workers (beyond
// the bound by at most the lists of a position per worker). The bound is the one-thread run's
// ledger peak beyond what the run held when the search began, or s.tuning.pass_closure_bytes_at_most.
// The initial tree is left out: the workers share it, and on a large table it is most of the peak,
// which the arenas would otherwise add once more. Each worker past the second adds that figure
// again, up to what the run held when the search began: a run on N threads may take about N
// times the one-thread run's memory, and taking arenas back costs the pass a walk over the
// positions' nodes, which on a tree of millions of nodes made the pass the run's bound.
class PassClaims final : public PositionClaims, public ClosureSplit {
 public:
  PassClaims(Shared& shared, WorkerMining& mining)
      : shared_(shared),
        s_(*shared.pass_run),
        mining_(mining),
        held_at_start_(s_.ledger.current_exact) {}
  // A position of many nodes is split in stretches when workers wait for the pass: the pass and
  // they make the stretches' lists side by side, each list as the one-thread search makes it, and
  // the figures are put together in the stretches' order, as that search meets them.
  NodeRef compute(SearchState& s, HeaderEntry* header, int32_t i, int32_t own_count,
                  int32_t end) override {
    // Only the pass's own table has the node-link arrays the stretches are cut from.
    const auto [list_begin, list_size] = header == shared_.pass_table
                                             ? shared_.list_arrays[static_cast<size_t>(i)]
                                             : std::pair<uint32_t, uint32_t>{0, 0};
    int32_t waiting = 0;
    if (list_size > 0 && list_size >= s.tuning.split_closures_nodes_at_least) {
      std::lock_guard<std::mutex> hold(shared_.mutex);
      for (size_t k = 0; k < shared_.waiting_count; ++k)
        waiting += shared_.waiting[k].position != INT32_MIN ? 1 : 0;
    }
    if (waiting == 0) {
      ClosureSplit* const split = std::exchange(s.closure_split, nullptr);
      const NodeRef top_with_list = compute_closures(s, header, i, own_count, end);
      s.closure_split = split;
      return top_with_list;
    }
    header[i].closure_done = 1;
    std::fill(s.cooccur_count, s.cooccur_count + end, 0);
    ClosureJob& job = shared_.job;
    {
      std::lock_guard<std::mutex> hold(shared_.mutex);
      job.header = header;
      job.position = i;
      job.own_count = own_count;
      job.end = end;
      job.nodes = s.list_nodes + list_begin;
      job.node_count = list_size;
      // A few stretches per thread, so that those who come late still find some.
      job.stretch =
          std::max<size_t>(kSmallestStretch, list_size / (4 * static_cast<size_t>(waiting + 1)));
      job.stretches = (list_size + job.stretch - 1) / job.stretch;
      job.cooccur = s.cooccur_count;
      job.arena = s.closure_arena;
      job.kept = s.kept_closures;
      job.figures.assign(job.stretches, StretchFigures());
      job.next.store(0);
      job.failed.store(false);
      job.done = 0;
      job.open = true;
      ++job.helpers;
      for (size_t k = 0; k < shared_.waiting_count; ++k) {
        if (shared_.waiting[k].position != INT32_MIN)
          shared_.waiting[k].passed.notify_one();
      }
    }
    help_with_closures(shared_, shared_.help[static_cast<size_t>(mining_.index)], mining_.w);
    {
      std::unique_lock<std::mutex> hold(shared_.mutex);
      job.open = false;
      shared_.job_changed.wait(hold, [&] { return job.helpers == 0; });
    }
    if (job.failed.load())
      throw_out_of_memory();
    NodeRef top_with_list = kNoNode;
    for (const StretchFigures& f : job.figures) {
      s.ledger.peak_exact = std::max(s.ledger.peak_exact, s.ledger.current_exact + f.ledger_peak);
      s.ledger.current_exact += f.ledger;
      s.peak_closure_bytes = std::max(s.peak_closure_bytes, s.closure_bytes + f.closure_peak);
      s.closure_bytes += f.closure_bytes;
      if (f.top_with_list != kNoNode)
        top_with_list = f.top_with_list;
    }
    return top_with_list;
  }
  Claim claim(int32_t position) override {
    shared_.records[static_cast<size_t>(position)].entry = shared_.pass_table[position];
    shared_.pass_run->counted_prefixes = counts_made_ahead(position);
    ClosureArena& arena = shared_.arenas[static_cast<size_t>(position)];
    arena.pieces_from = &shared_.pieces;
    shared_.pass_run->closure_arena = &arena;
    return Claim::kPass;
  }
  bool finish(int32_t) override { return true; }
  void passed(int32_t position) override {
    shared_.pass_run->closure_arena = nullptr;
    shared_.pass_run->counted_prefixes = nullptr;
    shared_.pass_run->path_cache_nodes = kNoNode;
    int32_t workers;
    shared_.arena_bytes += shared_.arenas[static_cast<size_t>(position)].bytes;
    PassRecord& record = shared_.records[static_cast<size_t>(position)];
    record.ledger = s_.ledger.current_exact;
    record.closure_bytes = s_.closure_bytes;
    // The hand-up, the last step of a position, frees its top-level node's list: the extension
    // before it still held that list.
    if (const KeptClosure k =
            std::exchange(shared_.pass_run->last_kept, KeptClosure{nullptr, nullptr});
        k.node != nullptr) {
      const auto ref = static_cast<NodeRef>(k.node - s_.store.nodes);
      if (node_up(s_, ref).parent == kNoNode && node_up(s_, ref).position == position) {
        const int64_t bytes = (static_cast<int64_t>(k.list[0]) + 1) * kIntBytes;
        record.ledger += bytes;
        record.closure_bytes += bytes;
      }
    }
    {
      std::lock_guard<std::mutex> hold(shared_.mutex);
      shared_.passed_to = position;
      for (size_t k = 0; k < shared_.waiting_count; ++k) {
        if (shared_.waiting[k].position >= position)
          shared_.waiting[k].passed.notify_one();
      }
      done_.insert(done_.end(), shared_.mined.begin(), shared_.mined.end());
      shared_.mined.clear();
      workers = shared_.workers;
    }
    // Below the bound the arenas are left as they are: taking one back walks its position's
    // nodes again, which costs the pass, and the pass alone bounds some runs.
    if (static_cast<LedgerBytes>(shared_.arena_bytes) <= arena_bytes_at_most()) {
      give_back_kept_closures(*shared_.pass_run, shared_.kept);
      return;
    }
    sort_kept(shared_, done_);
    done_.clear();
    while (static_cast<LedgerBytes>(shared_.arena_bytes) > arena_bytes_at_most()) {
      // Only while every other worker has a passed position to take next: a position mined here
      // holds the pass back, and a worker that finds none passed would wait on it.
      int32_t next = shared_.next_position.load();
      if (next < shared_.start || next - position + 1 < workers)
        break;
      if (!shared_.next_position.compare_exchange_strong(next, next - 1))
        continue;
      mine_claimed(mining_, next);
      {
        std::lock_guard<std::mutex> hold(shared_.mutex);
        done_.swap(shared_.mined);
      }
      sort_kept(shared_, done_);
      done_.clear();
    }
  }

 private:
  // The counts of position p made by the worker that claimed it, once it has made them; nullptr
  // when nobody claimed p before the pass got there, and the pass counts p itself. The pass's
  // closure walk then fetches p's nodes ahead from its list, as after counting them itself.
  const int32_t* counts_made_ahead(int32_t p) {
    uint8_t state = kNotCounted;
    if (shared_.counting[static_cast<size_t>(p)].compare_exchange_strong(state, kPassCounts))
      return nullptr;
    if (state == kCounting) {
      std::unique_lock<std::mutex> hold(shared_.mutex);
      shared_.counted_changed.wait(hold, [&] {
        return shared_.counting[static_cast<size_t>(p)].load() != kCounting || shared_.stop.load();
      });
      state = shared_.counting[static_cast<size_t>(p)].load();
    }
    if (state != kCounted)
      return nullptr;
    SearchState& s = *shared_.pass_run;
    const auto [list_begin, list_size] = shared_.list_arrays[static_cast<size_t>(p)];
    if (list_size > 0) {
      if (s.path_cache_list.size() < list_size)
        s.path_cache_list.resize(list_size);
      std::copy(s.list_nodes + list_begin, s.list_nodes + list_begin + list_size,
                s.path_cache_list.begin());
      s.path_cache_listed = list_size;
      s.path_cache_lanes = SearchState::kPathLanes;
      s.path_cache_nodes = shared_.pass_table[p].node_link;
    }
    return shared_.counted[static_cast<size_t>(p)];
  }

  static constexpr size_t kSmallestStretch = 256;

  LedgerBytes arena_bytes_at_most() const {
    if (s_.tuning.pass_closure_bytes_at_most > 0)
      return static_cast<LedgerBytes>(s_.tuning.pass_closure_bytes_at_most);
    const LedgerBytes beyond = s_.ledger.peak_exact - held_at_start_;
    const auto others = static_cast<LedgerBytes>(shared_.waiting_count) - 1;
    return std::max({LedgerBytes{kArenaBytesAtLeast}, beyond,
                     others * std::min(beyond, held_at_start_)});
  }

  Shared& shared_;
  const SearchState& s_;
  WorkerMining& mining_;
  LedgerBytes held_at_start_;
  std::vector<int32_t> done_;
};

// Hands the rows of every node below n up to its parent, children before parents and a node's
// children from the last position down, as the one-thread search's hand-ups leave them; stops at
// the nodes of depth `below` (n's depth is depth), whose lists are done already.
void hand_up_below(const SearchState& s, RowLink* links, NodeRef n, int32_t depth, int32_t below) {
  NodeRef children[64];
  std::vector<NodeRef> more;
  int32_t k = 0;
  for (NodeRef c = node_at(s, n).first_child; c != kNoNode; c = node_at(s, c).next_sibling) {
    if (k < 64) {
      children[k++] = c;
    } else {
      more.push_back(c);
    }
  }
  auto join = [&](NodeRef c) {
    if (depth + 1 < below)
      hand_up_below(s, links, c, depth + 1, below);
    const NodeRows& child = rows_at(s, c);
    NodeRows& parent = rows_at(s, n);
    if (parent.rows_tail == kNoRow) {
      parent.rows_head = child.rows_head;
      parent.rows_tail = child.rows_tail;
    } else if (child.rows_head != kNoRow) {
      links[parent.rows_tail].next = child.rows_head;
      parent.rows_tail = child.rows_tail;
    }
  };
  for (size_t m = more.size(); m > 0; --m) join(more[m - 1]);
  for (int32_t m = k; m > 0; --m) join(children[m - 1]);
}

// The depth of node n (1 on the top level), or at most + 1 when it is deeper.
int32_t depth_of(const SearchState& s, NodeRef n, int32_t at_most) {
  int32_t depth = 1;
  for (NodeRef a = node_up(s, n).parent; a != kNoNode && depth <= at_most; a = node_up(s, a).parent)
    ++depth;
  return depth;
}

// One worker's share of the hand-ups below kHandUpDepth: the subtrees of the nodes of that depth
// in the stretches of references it takes.
void hand_up_stretches(Shared& shared) {
  const SearchState& s = shared.run;
  const auto nodes = static_cast<int64_t>(s.live_nodes);
  for (int64_t from = shared.next_stretch.fetch_add(kHandUpStretch); from < nodes;
       from = shared.next_stretch.fetch_add(kHandUpStretch)) {
    const int64_t to = std::min(nodes, from + kHandUpStretch);
    for (int64_t n = from; n < to; ++n) {
      const auto ref = static_cast<NodeRef>(n);
      const int32_t depth = depth_of(s, ref, kHandUpDepth);
      if (depth == kHandUpDepth) {
        hand_up_below(s, s.row_links, ref, kHandUpDepth, INT32_MAX);
      } else if (depth == 1) {
        std::lock_guard<std::mutex> hold(shared.mutex);
        shared.top_nodes.push_back(ref);
      }
    }
  }
}

// The hand-ups above kHandUpDepth, once every subtree below is done: from each top-level node.
void hand_up_top_levels(const SearchState& s, const std::vector<NodeRef>& top_nodes) {
  for (const NodeRef n : top_nodes) hand_up_below(s, s.row_links, n, 1, kHandUpDepth);
}

// The pass over the initial tree, on the run's record: every position in the one-thread order,
// its extension left out, the lists it frees kept on their nodes. mining is the first worker's,
// for the positions the pass's thread mines itself.
void run_pass(Shared& shared, WorkerMining& mining) {
  SearchState& s = *shared.pass_run;
  PassClaims pass(shared, mining);
  // The pass's hooks on the run's record go with it, however it ends. The rows are handed up
  // already: the pass's hand-ups only free the top-level lists, so it writes no output.
  struct Hooks {
    SearchState& s;
    uint8_t output_enabled;
    ~Hooks() {
      s.claims = nullptr;
      s.kept_closures = nullptr;
      s.kept_positions_taken_back = nullptr;
      s.closure_arena = nullptr;
      s.closure_split = nullptr;
      s.output_enabled = output_enabled;
    }
  } hooks{s, std::exchange(s.output_enabled, 0)};
  s.kept_closures = &shared.kept;
  s.kept_positions_taken_back = shared.position_mined.data();
  s.claims = &pass;
  s.closure_split = &pass;
  search_tree(s, shared.pass_table, shared.own_count, 0, shared.start);
}

void run_worker(Worker& worker) {
  Shared& shared = *worker.shared;
  SearchState w;
  HeaderEntry* table = nullptr;
  try {
    prepare_worker(shared.run, w, worker.first_page, worker.end_page);
    const auto F = static_cast<size_t>(std::max(shared.run.frequent_item_count, 0));
    // Taken before the pass changes the table: the entries' items, supports, lists and rows.
    table = copy_array(shared.table, F, F);
    // The initial tree's list arrays are the run's: the positions' lists are walked along their
    // links instead.
    for (size_t p = 0; p < F; ++p) table[p].list_size = 0;
    // Every worker holds its copies before the tree changes.
    {
      std::unique_lock<std::mutex> hold(shared.mutex);
      ++shared.prepared;
      shared.changed.notify_all();
      shared.changed.wait(hold, [&] {
        return (shared.workers >= 0 && shared.prepared == shared.workers) || shared.stop.load();
      });
    }
    if (shared.with_rows && !shared.stop.load()) {
      hand_up_stretches(shared);
      std::unique_lock<std::mutex> hold(shared.mutex);
      ++shared.handed_up;
      shared.changed.notify_all();
      if (worker.runs_pass) {
        shared.changed.wait(
            hold, [&] { return shared.handed_up == shared.workers || shared.stop.load(); });
      }
    }
    SlotMessages messages;
    SlotOutput output(shared, shared.text, shared.run.tuning.output_chunk_bytes);
    w.messages = &messages;
    w.sink = &output;
    w.stop_requested = &shared.stop;
    w.closures_given = table;
    WorkerTotals& t = worker.totals;
    WorkerMining mining{shared,
                        worker.index,
                        w,
                        table,
                        worker.first_page,
                        w.pages_held,
                        messages,
                        output,
                        t,
                        shared.worker_counts[static_cast<size_t>(worker.index)].data()};
    if (worker.runs_pass && !shared.stop.load()) {
      if (shared.with_rows)
        hand_up_top_levels(shared.run, shared.top_nodes);
      run_pass(shared, mining);
    }
    for (int32_t i = shared.next_position.fetch_sub(1); i >= shared.start;
         i = shared.next_position.fetch_sub(1)) {
      mine_claimed(mining, i);
    }
    t.bicluster_count = w.bicluster_count;
    t.search_calls = w.search_calls;
    t.total_nodes = w.total_nodes;
    t.total_tail_nodes = w.total_tail_nodes;
    t.max_depth = w.max_depth;
    t.max_path_tail_nodes = w.max_path_tail_nodes;
    t.peak_closure_bytes = w.peak_closure_bytes;
  } catch (const std::bad_alloc&) {
    shared.fail(Failure::kOutOfMemory);
  } catch (const RunCancelled&) {
    shared.fail(Failure::kCancelled);
  }
  w.sink = nullptr;
  w.messages = nullptr;
  w.closures_given = nullptr;
  delete[] table;
  // The store's mappings are the run's, unmapped by the run alone; the pages of this worker's
  // trees are read by nobody once it ends.
  if (w.store.nodes != nullptr)
    drop_node_pages(w.store, worker.first_page, w.store.committed_pages);
  w.store = NodeStore();
  release_run_arrays(w);
}

void* worker_body(void* argument) {
  run_worker(*static_cast<Worker*>(argument));
  return nullptr;
}

// The search recurses once per item of the longest itemset: each worker gets a stack sized as
// the run's own thread has one, smaller where address space is short.
bool start_worker(Worker& worker, size_t stack_bytes) {
  for (size_t stack = stack_bytes; stack >= kSmallestSearchStack; stack /= 4) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
      return false;
    pthread_attr_setstacksize(&attributes, stack);
    const bool started = pthread_create(&worker.thread, &attributes, worker_body, &worker) == 0;
    pthread_attr_destroy(&attributes);
    if (started)
      return true;
  }
  return false;
}

// Hands a chunk of records of numbers to the sink, one bicluster at a time.
void pass_records(BiclusterSink& sink, std::string_view chunk) {
  const char* at = chunk.data();
  const char* const end = at + chunk.size();
  std::vector<int32_t> numbers;
  auto take = [&](int32_t n) {
    numbers.resize(static_cast<size_t>(std::max(n, 1)));
    std::memcpy(numbers.data(), at, static_cast<size_t>(n) * sizeof(int32_t));
    at += static_cast<size_t>(n) * sizeof(int32_t);
  };
  std::vector<int32_t> columns;
  std::vector<int32_t> items;
  while (at < end) {
    take(1);
    const int32_t column_count = numbers[0];
    take(column_count);
    columns.assign(numbers.begin(), numbers.begin() + column_count);
    take(column_count);
    items.assign(numbers.begin(), numbers.begin() + column_count);
    take(1);
    const int32_t row_count = numbers[0];
    take(row_count);
    sink.add(columns.data(), items.data(), column_count, numbers.data(), row_count);
  }
}

// Reads the next n bytes of a position's temporary file into bytes; false when they cannot be.
bool read_back(SpillFile& file, size_t n, OutputChunk& bytes) {
  bytes.clear();
  bytes.reserve_more(n);
  bytes.grow_to(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(file.fd, bytes.data() + got, n - got, static_cast<off_t>(file.read));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    got += static_cast<size_t>(r);
    file.read += r;
  }
  return true;
}

// Passes every position's output on in the one-thread order, pieces as they come. Returns the
// failure that ended the workers, kNone when all are done.
Failure deliver(SearchState& s, Shared& shared, MessageSink& out,
                const std::atomic<bool>* stop_requested) {
  OutputChunk read;
  for (int32_t i = shared.own_count - 1; i >= shared.start; --i) {
    Slot& slot = shared.slots[static_cast<size_t>(i)];
    {
      std::lock_guard<std::mutex> hold(shared.mutex);
      shared.passing_on = i;
    }
    for (;;) {
      std::deque<Piece> pieces;
      std::vector<Line> lines;
      bool done = false;
      {
        std::unique_lock<std::mutex> hold(shared.mutex);
        // The caller's stop flag reaches the workers through this thread, busy or waiting.
        auto look_at_stop_flag = [&] {
          if (stop_requested != nullptr && stop_requested->load(std::memory_order_relaxed) &&
              shared.failure == Failure::kNone) {
            shared.failure = Failure::kCancelled;
            shared.halt();
          }
        };
        look_at_stop_flag();
        while (slot.pieces.empty() && !slot.done && shared.failure == Failure::kNone) {
          shared.changed.wait_for(hold, kStopPoll);
          look_at_stop_flag();
        }
        if (shared.failure != Failure::kNone)
          return shared.failure;
        pieces.swap(slot.pieces);
        for (const Piece& piece : pieces) shared.held_bytes -= piece.bytes.size();
        done = slot.done;
        if (done)
          lines.swap(slot.lines);
      }
      for (Piece& piece : pieces) {
        OutputChunk* bytes = &piece.bytes;
        if (piece.on_disk > 0) {
          // Text goes from the temporary file to the sink's file by the system where it can; what
          // it does not copy is read back.
          size_t left = piece.on_disk;
          if (shared.text) {
            const size_t copied = s.sink->add_text_from_file(slot.spill.fd, slot.spill.read, left);
            slot.spill.read += static_cast<int64_t>(copied);
            left -= copied;
            if (left == 0)
              continue;
          }
          if (!read_back(slot.spill, left, read)) {
            message(out, "Error: cannot write file %s\n", slot.spill.path.c_str());
            s.output_lost = true;
            continue;
          }
          bytes = &read;
        }
        if (shared.text) {
          s.sink->add_text(bytes->view());
        } else {
          pass_records(*s.sink, bytes->view());
        }
        if (bytes == &piece.bytes && bytes->capacity() == shared.chunk_capacity) {
          bytes->clear();
          std::lock_guard<std::mutex> hold(shared.mutex);
          if (shared.spare_chunks.size() < shared.most_spare_chunks)
            shared.spare_chunks.push_back(std::move(*bytes));
        }
      }
      if (done) {
        if (slot.spill.fd >= 0) {
          ::close(slot.spill.fd);
          ::unlink(slot.spill.path.c_str());
          slot.spill.fd = -1;
        }
        for (const Line& line : lines) {
          if (line.warning) {
            out.warn(line.text);
          } else {
            out.print(line.text);
          }
        }
        break;
      }
    }
  }
  return Failure::kNone;
}

// Where a run's temporary files go: beside the bicluster file, else in the temporary folder.
std::string spill_prefix_of(const BiclusterSink& sink) {
  std::string path = sink.file_path();
  if (!path.empty())
    return path;
  const char* folder = std::getenv("TMPDIR");
  path = folder != nullptr && folder[0] != '\0' ? folder : P_tmpdir;
  path += "/miner";
  return path;
}

// The run's statistics from the workers' totals and, in the one-thread order, the positions'
// figures.
void combine_figures(SearchState& s, const Shared& shared, const std::vector<Worker>& workers) {
  for (const Worker& worker : workers) {
    const WorkerTotals& t = worker.totals;
    s.bicluster_count += t.bicluster_count;
    s.search_calls += t.search_calls;
    s.total_nodes += t.total_nodes;
    s.total_tail_nodes += t.total_tail_nodes;
    s.max_depth = std::max(s.max_depth, t.max_depth);
    s.max_path_tail_nodes = std::max(s.max_path_tail_nodes, t.max_path_tail_nodes);
    s.peak_closure_bytes = std::max(s.peak_closure_bytes, t.peak_closure_bytes);
    // A list left on a worker's ledger shows in the run's, which the count line checks.
    s.ledger.current_exact += t.left_over;
  }
  LedgerBytes peak = s.ledger.peak_exact;
  LedgerBytes extra_pages = 0;  // beyond the initial tree's, as the one-thread search holds them
  int32_t most_pages = s.pages_held;
  for (int32_t i = shared.own_count - 1; i >= shared.start; --i) {
    const PositionFigures& f = shared.slots[static_cast<size_t>(i)].figures;
    peak = std::max({peak, f.trace.peak, f.trace.rest_peak + extra_pages});
    extra_pages = std::max(extra_pages, LedgerBytes{kPageBytes} * (f.pages - s.pages_held));
    most_pages = std::max(most_pages, f.pages);
    if (f.peak_live_nodes > s.peak_live_nodes) {
      s.peak_live_nodes = f.peak_live_nodes;
      s.tail_nodes_at_peak = f.tail_nodes_at_peak;
    }
  }
  s.ledger.peak_exact = std::max(s.ledger.peak_exact, peak);
  s.final_tree_bytes = static_cast<int64_t>(most_pages) * kPageBytes + 16;
}

}  // namespace

int32_t resolve_threads(int32_t threads) {
  if (threads > 0)
    return threads;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return CPU_COUNT(&cpus);
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int32_t>(std::min(cores, 1u << 20)) : 1;
}

void search_in_parallel(SearchState& s, HeaderEntry* table, int32_t own_count, int32_t start) {
  const int32_t positions = own_count - start;
  const int32_t count = std::min({resolve_threads(s.threads), positions, kMostWorkers});
  auto alone = [&] {
    search_tree(s, table, own_count, 0, start);
    s.final_tree_bytes = static_cast<int64_t>(s.page_count) * kPageBytes + 16;
  };
  // Each worker builds its trees in a stretch of the run's node store past the initial tree. The
  // store must not move under the workers, so its room is set once, before they start, and none
  // of them grows it.
  if (count >= 2)
    reserve_node_room(s.store);
  const int32_t first_page =
      (std::max(s.store.committed_pages, s.pages_held) + kPagesPerCommit - 1) / kPagesPerCommit *
      kPagesPerCommit;
  const int32_t stretch =
      count < 2 ? 0
                : (s.store.reserved_pages - first_page) / count / kPagesPerCommit * kPagesPerCommit;
  if (count < 2 || stretch < kPagesPerCommit) {
    alone();
    return;
  }
  const bool text = s.output_enabled != 0 && s.sink->takes_text();
  Shared shared(s, table, own_count, start, text);
  shared.pass_run = &s;
  shared.pass_table = table;
  if (s.output_enabled != 0)
    shared.spill_prefix = spill_prefix_of(*s.sink);
  // A chunk holds chunk_bytes and the record that passes them, most often.
  shared.chunk_capacity = std::max<size_t>(s.tuning.output_chunk_bytes, 1) + (size_t{64} << 10);
  shared.most_spare_chunks = static_cast<size_t>(count);
  // The pass reports nothing (the worker that mines a position prints its messages) and stops
  // with the workers; the run's thread keeps the caller's sink and stop flag.
  NoMessages quiet;
  MessageSink* const messages = std::exchange(s.messages, &quiet);
  const std::atomic<bool>* const stop_requested = std::exchange(s.stop_requested, &shared.stop);
  struct Restore {
    SearchState& s;
    MessageSink* messages;
    const std::atomic<bool>* stop_requested;
    Shared& shared;
    ~Restore() {
      s.messages = messages;
      s.stop_requested = stop_requested;
      drop_arenas(shared);
    }
  } restore{s, messages, stop_requested, shared};

  shared.waiting = std::make_unique<Shared::Waiting[]>(static_cast<size_t>(count));
  shared.waiting_count = static_cast<size_t>(count);
  shared.help = std::vector<JobHelp>(static_cast<size_t>(count));
  shared.worker_counts.assign(static_cast<size_t>(count),
                              std::vector<int32_t>(static_cast<size_t>(std::max(own_count, 1))));
  std::vector<Worker> workers(static_cast<size_t>(count));
  size_t started = 0;
  // The run's thread keeps its own stack while the workers run.
  const size_t stack_bytes = search_stack_bytes(count + 1);
  for (Worker& worker : workers) {
    worker.shared = &shared;
    worker.first_page = first_page + static_cast<int32_t>(started) * stretch;
    worker.end_page = worker.first_page + stretch;
    worker.index = static_cast<int32_t>(started);
    worker.runs_pass = started == 0;
    if (!start_worker(worker, stack_bytes))
      break;
    ++started;
  }
  auto join_all = [&] {
    for (size_t k = 0; k < started; ++k) pthread_join(workers[k].thread, nullptr);
  };
  if (started == 0) {
    s.messages = messages;
    s.stop_requested = stop_requested;
    alone();
    return;
  }
  workers.resize(started);
  {
    std::lock_guard<std::mutex> hold(shared.mutex);
    shared.workers = static_cast<int32_t>(started);
  }
  shared.changed.notify_all();
  Failure failure;
  try {
    failure = deliver(s, shared, *messages, stop_requested);
  } catch (...) {
    // The sink gave up (or memory ran out passing it on): the workers stop before anything
    // they use goes away.
    shared.halt();
    join_all();
    throw;
  }
  if (failure != Failure::kNone) {
    shared.halt();
  }
  join_all();
  if (failure == Failure::kNone)
    failure = shared.failure;  // a worker that failed after its last position was passed on
  if (failure == Failure::kOutOfMemory)
    throw_out_of_memory();
  if (failure == Failure::kCancelled)
    throw RunCancelled();
  // The lists the pass kept go back, then those it left, as the one-thread search frees them.
  free_left_lists(shared, table);
  combine_figures(s, shared, workers);
}
