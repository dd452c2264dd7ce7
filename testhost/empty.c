/* The platform's libdl.so: needed by libkzo.so, none of its symbols used. */
