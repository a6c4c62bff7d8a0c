-- wrk: the scan list route with the limit 100 and 99 in turn, so that no list is answered with
-- the reply kept from the one before: every list reads and writes its rows.
local token = os.getenv("TOKEN") or ""
local n = 0
function request()
  n = n + 1
  local limit = (n % 2 == 0) and "100" or "99"
  return wrk.format("GET", "/api/monitoring/v1/playbook/call/event_ods_report?limit=" .. limit,
    {["Authorization"] = "Bearer " .. token})
end
