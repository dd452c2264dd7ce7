// CRC-32 of the library file in both calling forms, checked against zlib
// (loaded at run time), and the seconds of a few dates, checked against
// timegm with a 64-bit time_t.
#define _FILE_OFFSET_BITS 64
// glibc accepts the 64-bit time_t only together with 64-bit file offsets, and both macros must
// stand before the first system header. With a 32-bit time_t the dates from 2038 on and the one in
// 1601 would not fit.
#define _TIME_BITS 64
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#include "demo/scenario.h"
#include "kzo/record_words.h"
#include "testhost/gate64.h"

namespace {

// A file that cannot be opened gives an empty vector rather than an error; the scenario counts an
// empty file as a failure.
std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> data;
  if (FILE* f = fopen(path, "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    fclose(f);
  }
  return data;
}

uint32_t u32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

KZO_DEMO_SCENARIO(60, "CRC-32 and UTC time") {
  using Narrow = uint32_t (*)(const void*, int32_t, uint32_t, const void*);
  using Utc = int64_t (*)(const int32_t*);
  // Results are gathered with &=, so a mismatch does not cut the report short and the later checks
  // still run.
  bool ok = true;

  const std::vector<uint8_t> file = read_file(lib.path.c_str());
  const void* tables = reinterpret_cast<const void*>(uintptr_t{lib.word(kzo::word_crc32_table_t0)});
  const int32_t len = static_cast<int32_t>(file.size());
  // The routine works on the raw CRC register: the caller passes the all-ones start value and
  // inverts the result. zlib does both itself, hence its start value of 0 below.
  const uint32_t narrow = ~lib.entry<Narrow>(kzo::word_crc32_update_32)(file.data(), len, 0xFFFFFFFFu, tables);
  // The gate takes its arguments as 32-bit words in the narrow form's order; pointers fit because
  // this is a 32-bit process.
  const uint32_t wide = ~gate64_wide(lib.word(kzo::word_crc32_update_64), {u32(file.data()), static_cast<uint32_t>(len), 0xFFFFFFFFu, u32(tables)});
  printf("CRC-32 of %s (%d bytes): narrow form %08x, wide form %08x", lib.path.c_str(), len, narrow, wide);
  ok &= !file.empty() && narrow == wide;
  using ZlibCrc = unsigned long (*)(unsigned long, const unsigned char*, unsigned);
  // zlib is optional: without it the comparison is skipped and ok stays as it was.
  void* z = dlopen("libz.so.1", RTLD_NOW);
  if (auto zcrc = z ? reinterpret_cast<ZlibCrc>(dlsym(z, "crc32")) : nullptr) {
    const uint32_t ref = static_cast<uint32_t>(zcrc(0, file.data(), static_cast<unsigned>(file.size())));
    printf(", zlib %08x %s\n", ref, ref == narrow ? "(same)" : "(DIFFERENT)");
    ok &= ref == narrow;
  } else {
    printf(" (zlib not found, not compared)\n");
  }
  static const char digits[] = "123456789";
  // A fixed input with a known answer also catches an error that both forms share, which comparing
  // them with each other cannot show.
  const uint32_t check = ~lib.entry<Narrow>(kzo::word_crc32_update_32)(digits, 9, 0xFFFFFFFFu, tables);
  printf("CRC-32 of \"123456789\": %08x (the check value is cbf43926)\n", check);
  ok &= check == 0xCBF43926u;

  // The dates sit at edges: 2038-01-19 03:14:08 is 2147483648 s, one more than a signed 32-bit
  // count holds; 2100 is no leap year, so 1 March follows 28 February; 1601 gives a negative
  // count; month 14 of 2025 must carry over to month 2, March, of 2026.
  struct Date {
    const char* text;
    int32_t fields[6];  // sec, min, hour, day, month 0-11, years since 1900
  } const dates[] = {
      {"1970-01-01 00:00:00", {0, 0, 0, 1, 0, 70}},
      {"2000-02-29 12:00:00", {0, 0, 12, 29, 1, 100}},
      {"2038-01-19 03:14:08", {8, 14, 3, 19, 0, 138}},
      {"2100-03-01 00:00:00", {0, 0, 0, 1, 2, 200}},
      {"1601-01-01 00:00:00", {0, 0, 0, 1, 0, -299}},
      {"2026-12-22 21:35:00", {0, 35, 21, 22, 11, 126}},
      {"month 14 of 2025 (2026-03-01)", {0, 0, 0, 1, 14, 125}},
  };
  for (const Date& d : dates) {
    const int64_t s = lib.entry<Utc>(kzo::word_utc_seconds_from_tm)(d.fields);
    // The braces zero the fields not set below. timegm normalizes the struct in place, so it also
    // accepts month 14, and d.fields stays untouched.
    struct tm tm {};
    tm.tm_sec = d.fields[0], tm.tm_min = d.fields[1], tm.tm_hour = d.fields[2];
    tm.tm_mday = d.fields[3], tm.tm_mon = d.fields[4], tm.tm_year = d.fields[5];
    const int64_t ref = timegm(&tm);
    printf("%-30s %15lld s  timegm %15lld %s\n", d.text, static_cast<long long>(s), static_cast<long long>(ref),
           s == ref ? "(same)" : "(DIFFERENT)");
    ok &= s == ref;
  }
  return ok;
}
