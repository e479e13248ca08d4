# Sourced by the in-process benchmarks (getalldata.sh, hostile_shapes.sh), from the project's
# root with `root` set to it. Installs what the build needs and sets `build` (a Release tree in
# build-bench/) and `build_program`.
build=$root/build-bench

# build_program NAME SOURCE [compiler arguments...]: builds the service's libraries and links
# SOURCE against them into $build/NAME.
build_program() {
  local name=$1 source=$2
  shift 2
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${JOBS:-2}" --target kiv_service kiv_soap kiv_web kiv_hosting kiv_platform
  local libs=() layer
  for layer in service soap web hosting platform; do libs+=("$build/src/$layer/libkiv_$layer.a"); done
  g++ -std=c++20 -O2 -I"$root/src" -I/usr/include/libxml2 "$source" "${libs[@]}" "$@" \
    -lpthread -lodbc -lxml2 -lsqlite3 -o "$build/$name"
}
