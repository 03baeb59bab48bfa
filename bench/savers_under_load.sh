#!/bin/sh
# The six-savers test of the state database (six processes saving the same
# jobs at once) while stress-ng keeps every core busy: a load average far
# above the core count, as on the shared build machine. Run by hand:
#   cmake --build build --target state_store_test
#   bench/savers_under_load.sh [build dir] [rounds]
set -eu
build=${1:-build}
rounds=${2:-10}
workers=$(( $(nproc) * 3 ))
stress-ng --cpu "$workers" --io 2 --timeout 0 --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null || true' EXIT
sleep 5  # let the load build up
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
i=1
while [ "$i" -le "$rounds" ]; do
  start=$(date +%s.%N)
  if ctest --test-dir "$build" -R '^ConcurrentSaves\.' --output-on-failure >/tmp/savers_under_load.$$ 2>&1; then
    result=passed
  else
    result=FAILED
    failed=$((failed + 1))
    cat /tmp/savers_under_load.$$
  fi
  end=$(date +%s.%N)
  echo "round $i: $result in $(echo "$end - $start" | bc) s, load $(cut -d' ' -f1 /proc/loadavg)"
  i=$((i + 1))
done
rm -f /tmp/savers_under_load.$$
echo "$failed of $rounds rounds failed"
[ "$failed" -eq 0 ]
