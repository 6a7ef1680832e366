/*
 * Passes the process arguments to the gateway's Main and returns its result.
 */
#include "gateway/server.hpp"

int main(int argc, char** argv) { return gw::gateway::Main(argc, argv); }
