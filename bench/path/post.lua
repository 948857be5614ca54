-- wrk script: every request is a POST of a small JSON argument.
wrk.method = "POST"
wrk.body = '{}'
wrk.headers["Content-Type"] = "application/json"

-- Prints the figures the benchmark script reads, in microseconds, after the human summary.
done = function(summary, latency, requests)
  io.write(string.format("wrk_requests %d\n", summary.requests))
  io.write(string.format("wrk_rps %.1f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("wrk_median_us %.1f\n", latency:percentile(50)))
  io.write(string.format("wrk_p99_us %.1f\n", latency:percentile(99)))
  io.write(string.format("wrk_errors %d\n", summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
end
