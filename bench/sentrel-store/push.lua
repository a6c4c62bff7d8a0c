-- wrk: scan-report pushes with the bearer token from $TOKEN, each with a task id of its own.
local token = os.getenv("TOKEN") or ""
local n = 0
local tag = ""

function init(args)
  tag = tostring({}):gsub("table: ", "")
end

function request()
  n = n + 1
  local body = '{"taskId":"bench-' .. tag .. '-' .. n ..
    '","resultCode":"OK","startedTimestamp":"2024-05-01 10:00:00","finishedTimestamp":"2024-05-01 10:05:00",' ..
    '"scanResult":"","scanType":"Quick","infected":1,"scanned":100}'
  return wrk.format("PUT", "/api/monitoring/v1/playbook/call/event_ods_report",
    {["Authorization"] = "Bearer " .. token, ["Content-Type"] = "application/json"}, body)
end
