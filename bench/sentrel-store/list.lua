-- wrk: the scan list route (100 rows) with the bearer token from $TOKEN.
local token = os.getenv("TOKEN") or ""
function request()
  return wrk.format("GET", "/api/monitoring/v1/playbook/call/event_ods_report?limit=100",
    {["Authorization"] = "Bearer " .. token})
end
