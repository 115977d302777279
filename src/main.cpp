/*
 * Builds the platform and hands the arguments and standard streams to run_entry.
 */
#include <iostream>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  auto platform = trelk::make_platform();
  return trelk::run_entry(trelk::process_arguments(argc, argv), platform, std::cout, std::cerr);
}
