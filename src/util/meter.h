#pragma once

#include <cstdint>
#include <string>

// How far the reading of input files has come, for progress reports: the
// readers add what they take from the files they were given, and a report
// compares the growth of the count with the size of the input.
namespace zc::util {

// Adds `n` bytes read from an input file (thread-safe).
void CountInputBytes(uint64_t n);

// The bytes counted since the process started.
uint64_t InputBytesRead();

// The name of what is being read now (a folder of a mail program's store),
// for the progress line to show; empty when nothing is named. Thread-safe.
void SetInputName(std::string name);
std::string InputName();

}  // namespace zc::util
