# proxy/ includes Asio's, Beast's and Boost.URL's headers in nearly every file, and parsing them
# is most of each file's compile time: they are parsed once, into a precompiled header.
target_precompile_headers(orvane_proxy PRIVATE
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/ssl/context.hpp> <boost/asio/ssl/stream.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/beast/core/flat_buffer.hpp> <boost/beast/core/tcp_stream.hpp>
  <boost/beast/http/fields.hpp> <boost/beast/http/message.hpp> <boost/beast/http/parser.hpp>
  <boost/beast/http/read.hpp> <boost/beast/http/buffer_body.hpp> <boost/beast/http/string_body.hpp>
  <boost/url/parse.hpp> <boost/url/url.hpp>)
