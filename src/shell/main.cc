/*
 * Hands the whole process to run, which never returns.
 */
#include "shell/run.h"

int main(int argc, char** argv) {
  tessary::shell::run(argc, argv);
}
