#include "server/program.hpp"

int main(int argc, char** argv) {
  return tarnwick::server::run(argc, argv);
}
