// Reads a file of fixed-size binary records (the reference data the ARM
// programs record at build time). A missing file gives no records, which
// the tests report as a failure of their own.
#pragma once
#include <stdio.h>

#include <vector>

namespace kzo::testhost {

template <class Record>
std::vector<Record> read_records(const char* path) {
  std::vector<Record> all;
  FILE* f = fopen(path, "rb");
  if (!f) return all;
  Record r;
  while (fread(&r, sizeof r, 1, f) == 1) all.push_back(r);
  fclose(f);
  return all;
}

}  // namespace kzo::testhost
