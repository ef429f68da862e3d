// The one translation unit that compiles Asio's and Beast's sources (separate compilation),
// so that every other file only parses their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
