# The selection page's inputs: posted form bodies and the return path.
orvane_fuzzer(form_body LIBS orvane_net)
orvane_fuzzer(return_path LIBS orvane_proxy)
