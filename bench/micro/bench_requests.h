// The requests the inspection benchmarks measure: a GET with five arguments, a form POST
// of about 1 KB, and ordinary sign-up or comment forms of any size.
#pragma once

#include <cstddef>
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

// Fields of an ordinary form, percent-encoded as browsers send them; a larger body has
// longer fields (each value `repeat` times), so both stay within the default argument limit.
inline std::string form_body(size_t size, int repeat) {
    static const char *const values[] = {
        "John+Smith",
        "john.smith%40example.com",
        "42",
        "2024-01-31",
        "Hello%2C+I+would+like+to+know+more+about+your+opening+hours+on+weekends.",
        "on",
        "Berlin",
        "%2B49+30+1234567",
        "The+quick+brown+fox+jumps+over+the+lazy+dog+again+and+again",
        "a7f3c9e1b2d4",
    };
    std::string body;
    for (size_t i = 0; body.size() < size; i++) {
        if (i) body += '&';
        body += "field" + std::to_string(i) + "=";
        for (int r = 0; r < repeat; r++)
            body += std::string(r ? "+" : "") + values[i % (sizeof values / sizeof *values)];
    }
    return body;
}

inline std::string form_post(size_t size, int repeat) {
    std::string body = form_body(size, repeat);
    return "POST /contact/send HTTP/1.1\r\nHost: shop.example\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
