-- wrk script: SOAP calls to /soap/IKivData, MakeXMLStr and GetUserData by turns. At the
-- end it prints one line of totals, "calls=N connect=N read=N write=N timeout=N
-- unanswered=N" (socket errors by kind; answers 200 without a result), and one line
-- "status S: N" per HTTP status seen.
--
--   wrk -t2 -c16 -d10s -s soap_load.lua https://127.0.0.1:8443

local envelope = '<?xml version="1.0"?><SOAP-ENV:Envelope ' ..
  'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>' ..
  '<NS1:%s xmlns:NS1="urn:KivDataIntf-IKivData">%s</NS1:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>'
local operations = {
  {"MakeXMLStr", "<Node>Dept</Node><Value>Sales</Value>"},
  {"GetUserData", "<Name>sales</Name>"},
}
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

-- Made here, once wrk knows the Host header.
local requests = {}

function init(args)
  for i, op in ipairs(operations) do
    requests[i] = wrk.format("POST", "/soap/IKivData", {
      ["Content-Type"] = "text/xml; charset=utf-8",
      ["SOAPAction"] = '"urn:KivDataIntf-IKivData#' .. op[1] .. '"',
    }, string.format(envelope, op[1], op[2], op[1]))
  end
  sent = 0
  statuses = {}
  unanswered = 0
end

function request()
  sent = sent + 1
  return requests[sent % #requests + 1]
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if status == 200 and not body:find("</return>", 1, true) then
    unanswered = unanswered + 1
  end
end

function done(summary, latency, requests)
  local totals, empty = {}, 0
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses")) do
      totals[status] = (totals[status] or 0) + count
    end
    empty = empty + thread:get("unanswered")
  end
  local e = summary.errors
  io.write(string.format("calls=%d connect=%d read=%d write=%d timeout=%d unanswered=%d\n",
                         summary.requests, e.connect, e.read, e.write, e.timeout, empty))
  for status, count in pairs(totals) do
    io.write(string.format("status %d: %d\n", status, count))
  end
end
