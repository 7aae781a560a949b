/*
 * Passes the command line to flashsim::Main and returns its result as exit status.
 */
#include "flashsim.h"

int main(int argc, char** argv) { return flashsim::Main(argc, argv); }
