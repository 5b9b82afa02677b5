-- wrk: POST /batch with 1,000 random public IPv4 addresses (a new set for each thread).
function init(args)
  math.randomseed(os.time() + math.floor(os.clock() * 1000000))
  local addresses = {}
  for i = 1, 1000 do
    local first = math.random(1, 223)
    while first == 10 or first == 127 or first == 100 or first == 169 or first == 172
        or first == 192 or first == 198 do
      first = math.random(1, 223)
    end
    addresses[i] = string.format('"%d.%d.%d.%d"', first, math.random(0, 255),
                                 math.random(0, 255), math.random(1, 254))
  end
  wrk.method = "POST"
  wrk.body = "[" .. table.concat(addresses, ",") .. "]"
  wrk.headers["Content-Type"] = "application/json"
end
