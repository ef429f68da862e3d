# The proxy: the redirect rewrite, and whole connections from a hostile client.
orvane_fuzzer(proxy_redirect LIBS orvane_proxy)
orvane_fuzzer(proxy_connection LIBS orvane_proxy)
