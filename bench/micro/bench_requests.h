// The requests the inspection benchmarks measure: a GET with five arguments and
// a form POST of about 1 KB.
#pragma once

#include <string>

inline std::string bench_post_body() {
    std::string body;
    for (int i = 0; body.size() < 1000; i++)
        body += (i ? "&" : "") + std::string("field") + std::to_string(i) + "=value%20number%20" +
                std::to_string(i);
    return body;
}

inline std::string get_request() {
    return "GET /shop/item.php?id=1234&cat=books&sort=price&page=2&q=red%20shoes HTTP/1.1\r\n"
           "Host: shop.example\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
           "Cookie: session=abcdef0123456789\r\nAccept: */*\r\n\r\n";
}

inline std::string post_request() {
    std::string body = bench_post_body();
    return "POST /account/update.php HTTP/1.1\r\nHost: shop.example\r\n"
           "User-Agent: Mozilla/5.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
