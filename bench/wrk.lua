-- wrk script for the serving benchmarks. Environment:
--   BENCH_REQUESTS  one or more requests separated by "|", each "METHOD PATH"
--                   with an optional "Name: value" header after it; several
--                   are sent in turn (the mixed load)
--   BENCH_TOKEN     sent as a bearer token when set
-- At the end one line "BENCH_JSON {...}" with requests, seconds, p50/p99 in
-- microseconds, replies with status >= 400 and socket errors.
local requestLines = os.getenv("BENCH_REQUESTS") or "GET /"
local token = os.getenv("BENCH_TOKEN")
local wires = {}
local n = 0

init = function(args)
  local headers = {}
  if token and token ~= "" then headers["Authorization"] = "Bearer " .. token end
  for requestLine in string.gmatch(requestLines, "[^|]+") do
    local method, path, extra = string.match(requestLine, "^(%S+)%s+(%S+)%s*(.*)$")
    local h = {}
    for k, v in pairs(headers) do h[k] = v end
    local name, value = string.match(extra, "^([^:]+):%s*(.*)$")
    if name then h[name] = value end
    table.insert(wires, wrk.format(method, path, h))
  end
end

request = function()
  n = n + 1
  return wires[(n - 1) % #wires + 1]
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH_JSON {\"requests\":%d,\"seconds\":%.6f,\"p50_us\":%d,\"p99_us\":%d,\"max_us\":%d," ..
    "\"status_errors\":%d,\"socket_errors\":%d}\n",
    summary.requests, summary.duration / 1e6, latency:percentile(50), latency:percentile(99),
    latency.max, e.status, e.connect + e.read + e.write + e.timeout))
end
