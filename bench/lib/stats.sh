# Sourced by the server benchmarks: figures over the rounds of a benchmark.

# median <value>...: prints the median of the values (the mean of the two
# middle ones for an even count); "nan" for none.
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
                              else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# load_average: the machine's load averages over 1, 5 and 15 minutes.
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
