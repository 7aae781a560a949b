/*
 * Process entry point: Main does the work and supplies the exit status.
 */
#include "rootcheck/fs_validator.h"

int main(int argc, char* argv[]) { return vorn::upgrader::Main(argc, argv); }
