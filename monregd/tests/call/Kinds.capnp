@0xb1c3c6f3f5a0e9d1;
# An object whose `echo` returns what it is given: a struct with a field of
# every kind, for reading parameters and writing results.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("calltest");

using TeleoMon = import "/monregd/TeleoMon.capnp";

enum Colour {
  red @0;
  green @1;
  blue @2;
}

struct Inner {
  name @0 :Text;
  weights @1 :List(Float64);
}

struct Everything {
  flag @0 :Bool;
  i8 @1 :Int8;
  i16 @2 :Int16;
  i32 @3 :Int32;
  i64 @4 :Int64;
  u8 @5 :UInt8;
  u16 @6 :UInt16;
  u32 @7 :UInt32;
  u64 @8 :UInt64;
  f32 @9 :Float32;
  f64 @10 :Float64;
  text @11 :Text;
  data @12 :Data;
  numbers @13 :List(Int32);
  words @14 :List(Text);
  inner @15 :Inner;
  inners @16 :List(Inner);
  colour @17 :Colour;
  choice :union {
    nothing @18 :Void;
    count @19 :UInt32;
    label @20 :Text;
  }
  withDefault @21 :Int32 = 42;
  textDefault @22 :Text = "hello";
}

interface Kinds extends(TeleoMon.T) {
  echo @0 (value :Everything) -> (value :Everything);
  fail @1 (message :Text) -> ();
  # Fails with `message` as the exception's text.
  keep @2 (obj :TeleoMon.T) -> ();
  find @3 (name :Text) -> (found :List(Holder));
  struct Holder {
    obj @0 :TeleoMon.T;
  }
}
