-- wrk script: single-row POST of an invitation; every request gets a unique address.
local threads = {}
local counter = 0

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  ws = os.getenv("KT_WS")
  role = os.getenv("KT_ROLE")
  stamp = os.getenv("KT_STAMP") or "0"
  wrk.method = "POST"
  wrk.path = "/rest/v1/invitations"
  wrk.headers["apikey"] = os.getenv("KT_ANON")
  wrk.headers["Authorization"] = "Bearer " .. os.getenv("KT_TOKEN")
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  counter = counter + 1
  local body = string.format('{"workspace_id":"%s","email":"neu-%s-%d-%d@bench.de","role_id":"%s"}',
    ws, stamp, tid, counter, role)
  return wrk.format(nil, nil, nil, body)
end
