# Cookie headers: the request and set-cookie rules and the rebuilt Cookie header.
orvane_fuzzer(cookie LIBS orvane_net)
