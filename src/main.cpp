/*
 * Runs the program unless the command line already gave an exit status.
 */
#include "cli/cli.hpp"
#include "program/program.hpp"

int main(int argc, char** argv) {
  if (auto status = tarnwick::cli::dispatch(argc, argv)) return *status;
  return tarnwick::program::run(argc, argv);
}
