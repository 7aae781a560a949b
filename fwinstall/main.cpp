/*
 * Passes the command line to the upgrade driver and returns its status.
 */
#include "fwinstall/upgrade.h"

int main(int argc, char** argv) { return vorn::upgrader::Main(argc, argv); }
