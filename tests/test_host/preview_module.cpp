// Stand-in for the preview renderer's module in the module search.
extern "C" __attribute__((visibility("default"))) int get_no_procs(void) { return 202; }
