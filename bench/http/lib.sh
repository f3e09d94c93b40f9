# Shared by the HTTP benchmarks, sourced from the repository root: korvelServe's release
# build on a free loopback port, so a running service on 5800 is left alone.
#   build_release               configures and builds the release stage and the program
#   start_release_service DIR   runs it from the stage with TMPDIR=DIR, its output in DIR;
#                               sets service_pid and port
build_release() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j 3 --target korvelServe_stage korvelServe_on_port >/dev/null
}

start_release_service() {
  local dir=$1 program=$PWD/build/release/tests/service/korvelServe_on_port
  (cd build/release/service/stage && exec env TMPDIR="$dir" "$program" 0) >"$dir/service.out" 2>"$dir/service.err" &
  service_pid=$!
  for _ in $(seq 100); do grep -q '^listening ' "$dir/service.out" && break; sleep 0.1; done
  port=$(awk '/^listening /{print $2}' "$dir/service.out")
  [[ -n $port ]] || { echo "korvelServe did not start" >&2; exit 1; }
}
