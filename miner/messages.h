#pragma once
// The message sink: where a run's lines go. Lines that the programs print on standard output
// (the schema's counts, the consistency checks beginning with "Error", the count line) are
// printed; diagnostics that the output format has no place for are warnings, which the miner
// sends to standard error. The core never writes to a stream itself.

#include <string_view>

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // One line of the run's output, its line end included.
  virtual void print(std::string_view line) = 0;
  // One diagnostic line, its line end included.
  virtual void warn(std::string_view line) = 0;
};

// A sink that drops every line.
class SilentMessages final : public MessageSink {
 public:
  void print(std::string_view) override {}
  void warn(std::string_view) override {}
};

// printf-style formatting of one line into the sink; texts of any length are held in full.
void message(MessageSink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warning(MessageSink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
