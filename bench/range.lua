-- wrk script: every request asks for a random 1 MiB range of a file of
-- BENCH_FILE_SIZE bytes. Each wrk thread seeds its own generator.
local size = tonumber(os.getenv("BENCH_FILE_SIZE"))
local span = 1024 * 1024
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end

function init(args)
  math.randomseed(os.time() * 131 + seed)
end

function request()
  local first = math.random(0, size - span)
  wrk.headers["Range"] = "bytes=" .. first .. "-" .. (first + span - 1)
  return wrk.format(nil)
end
