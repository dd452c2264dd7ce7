# Memory and string routines: narrow (32-bit) and wide (64-bit) forms.
target_sources(kzo_fastlib PRIVATE
  pc_thunks.S
  compare.S
  copy32.S
  copy64.S
  fill.S
  strcopy.S)
