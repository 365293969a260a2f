// orvane: the web server program.
#include "panel/entry.h"

int main(int argc, char** argv) { return program_entry(argc, argv); }
