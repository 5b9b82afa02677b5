-- wrk: GET /{a random public IPv4 address} on every request.
local reserved = { [0] = true, [10] = true, [100] = true, [127] = true, [169] = true,
                   [172] = true, [192] = true, [198] = true }

function init(args)
  math.randomseed(os.time() + math.floor(os.clock() * 1000000))
end

function request()
  local first = math.random(1, 223)
  while reserved[first] do
    first = math.random(1, 223)
  end
  local path = string.format("/%d.%d.%d.%d", first, math.random(0, 255), math.random(0, 255),
                             math.random(1, 254))
  return wrk.format("GET", path)
end
