/*
 * Hands the command line to Main and exits with its result.
 */
#include "tools/fwpack/fwpack.h"

int main(int argc, char** argv) { return vorn::fwpack::Main(argc, argv); }
