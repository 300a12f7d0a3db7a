#pragma once
// The maximality filter: reads a bicluster file, drops every bicluster whose rows all lie inside
// the rows of another bicluster with exactly the same column set, and rewrites the file with the
// survivors in sorted order. It owns, for the length of one call, the records it holds (at most
// a memory budget's worth, the rest in sorted runs beside the file) and the temporary files of
// the sort and of the rewrite. The original file is only ever replaced whole, by a rename, so no
// failure can leave it half written.
//
// A bicluster file is a stream of white-space separated decimal integers. One record is the
// column count C, C column numbers, k class fields, the row count R and R row numbers. The file
// is well formed only when it is a sequence of complete records: every token is a whole decimal
// integer within the signed 32-bit range, no count is negative, and the end of the file falls
// only where a record could begin. Anything else is reported as malformed and the file is left
// as it was, since any guess at its meaning could destroy data when the file is rewritten.
//
// k comes from the class file, but the miner writes records without class fields. With k > 0
// the first line holding a number decides: when it holds exactly C + 1 numbers (the count and its
// columns, nothing more), the file has no class fields and is read with k = 0.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// One loaded bicluster.
struct BiclusterRecord {
  std::vector<int32_t> columns;       // column numbers, ascending after loading
  int32_t column_count = 0;           // C, the size of columns
  std::vector<int32_t> class_fields;  // the class fields in file order; empty when k is 0
  std::vector<int32_t> rows;          // row numbers, ascending after loading
  int32_t row_count = 0;              // R, the size of rows
};

// How a call of prune_bicluster_file ended.
enum class PruneStatus {
  kRewritten,  // the file holds the maximal records
  kNoRecords,  // the file holds no record and was left alone
  kMissing,    // there is no file of that name
  kFailed,     // an Error line was printed; the file is as it was
};

struct PruneResult {
  PruneStatus status = PruneStatus::kFailed;
  int maximal = 0;  // records written when status is kRewritten
};

constexpr size_t kDefaultMemoryBudgetBytes = size_t{1} << 30;

// Filters the bicluster file `name` read with k class fields per record and rewrites it, holding
// about memory_budget_bytes of records at most (one record and the maximal records of one column
// set are held whole, whatever their size). Prints "#Biclusters loaded from %s: %d\n" after
// reading and, once the new content has replaced the old, "#non-maximal biclusters: %d\n" and
// "#maximal biclusters: %d\n".
//
// Everything but a regular file is refused before it is read: "Error: cannot open file %s for
// read\n" when it cannot be found or opened (kMissing when it does not exist), "Error: %s is not
// a regular file\n" for a FIFO, a device or a folder. A read error prints the first message, a
// malformed file "Error: malformed bicluster file %s\n". When the file cannot be rewritten the
// message is "Error: cannot open file %s for write\n" (the file or its folder refuse writing),
// "Error: cannot keep the owner of %s\n" (the new file cannot be given the original's owner),
// "Error: cannot write file %s\n" (a write, the sync or the rename failed: a full disk, a
// file-size limit) or "Error: cannot read temporary file beside %s\n". The new file takes the
// original's owner, group and mode; on every failure the original stays byte for byte as it was
// and no temporary file remains.
PruneResult prune_bicluster_file(const char* name, int k,
                                 size_t memory_budget_bytes = kDefaultMemoryBudgetBytes);

// The number of records in the file. Prints "Error: cannot open file %s for read\n" and returns
// 0 when the file cannot be opened or read; prints "Error: malformed bicluster file %s\n" and
// returns 0 when it is not a sequence of complete records. Stores no record.
int count_bicluster_records(const char* name, int k);

// Appends the file's records to `records` in file order, columns and rows sorted ascending, and
// prints "#Biclusters loaded from %s: %d\n". Returns the number appended. When the file cannot
// be opened or read it prints "Error: cannot open file %s for read\n"; when it is malformed it
// prints "Error: malformed bicluster file %s\n"; in both cases it appends nothing, prints no
// count and returns 0. Memory grows with the numbers actually read, never with a count that
// the file claims.
int load_bicluster_records(const char* name, int k, std::vector<BiclusterRecord>& records);

// The order of the rewritten file, negative when a goes first, 0 when they tie, positive
// otherwise: fewer columns first, then the sorted column lists element by element, then fewer
// rows first. Records that tie keep their file order. Records of one column set therefore stand
// together, ordered by row count, so every record that could contain a given one sorts after it.
int compare_records(const BiclusterRecord& a, const BiclusterRecord& b);

// Whether every row of a is a row of b; both ascending. An empty a is contained in every b.
bool rows_contained(std::span<const int32_t> a, std::span<const int32_t> b);
