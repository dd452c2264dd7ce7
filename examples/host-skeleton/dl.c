/* libdl.so: libkzo.so names the host platform's loader library, libdl.so, as
 * needed but uses none of its symbols. A glibc system has no file of that
 * name (its libdl is libdl.so.2), so the skeleton brings an empty one. */
typedef int kzo_skeleton_empty_unit;
