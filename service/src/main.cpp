// korvelServe: HTTP on 127.0.0.1:5800 to configure headsets and drive keyboard lighting.
#include "async_main.h"

int main() {
  auto runtime = korvelServe::build_runtime();
  korvelServe::async_main(*runtime, {});
}
