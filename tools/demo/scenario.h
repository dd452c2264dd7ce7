// A subsystem's part of the demo report. Each file in tools/demo/ defines
// one scenario with KZO_DEMO_SCENARIO(order, "title") { ... }; the demo runs
// them in order after the record map. A scenario prints for the library's
// users and returns false when what it shows did not work.
#pragma once
#include <stdio.h>

#include "testhost/loader.h"

namespace kzo::demo {

using ScenarioFn = bool (*)(const testhost::LoadedLibrary&);
struct Scenario {
  int order;
  const char* title;
  ScenarioFn run;
  Scenario* next;
};
Scenario*& scenarios();
struct Register {
  Register(Scenario* s) { s->next = scenarios(); scenarios() = s; }
};

}  // namespace kzo::demo

#define KZO_DEMO_CAT2(a, b) a##b
#define KZO_DEMO_CAT(a, b) KZO_DEMO_CAT2(a, b)
#define KZO_DEMO_SCENARIO(order, title)                                                   \
  static bool KZO_DEMO_CAT(demo_fn_, __LINE__)(const kzo::testhost::LoadedLibrary&);      \
  static kzo::demo::Scenario KZO_DEMO_CAT(demo_s_, __LINE__){order, title,                 \
                                                             KZO_DEMO_CAT(demo_fn_, __LINE__), nullptr}; \
  static kzo::demo::Register KZO_DEMO_CAT(demo_r_, __LINE__){&KZO_DEMO_CAT(demo_s_, __LINE__)};      \
  static bool KZO_DEMO_CAT(demo_fn_, __LINE__)([[maybe_unused]] const kzo::testhost::LoadedLibrary& lib)
