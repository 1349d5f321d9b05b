//! The daemon's interfaces as the wire sees them, written by hand from the
//! schemas (monregd's README, "The wire contract"): interface ids, method
//! ordinals, and where each field of a parameter or result struct lies.
//! Debian ships no Cap'n Proto code generator for Rust, so the structs are
//! read and written here through the capnp crate's layout accessors, the
//! ones generated code itself uses.

use capnp::private::layout::{PointerBuilder, PointerReader, StructBuilder, StructReader, StructSize};
use capnp::traits::{FromPointerBuilder, FromPointerReader};

/// `rpc.NameService`, the bootstrap object of every connection.
pub const NAME_SERVICE: u64 = 0xeeb2_33f3_0b53_5626;
/// `NameService.get @0 (name :Text) -> (obj :Capability)`.
pub const NAME_SERVICE_GET: u16 = 0;
/// The name under which the daemon publishes its registry.
pub const REGISTRY_NAME: &str = "TeleoMon.Registry";

/// `TeleoMon.Registry`.
pub const REGISTRY: u64 = 0x979c_d47a_d2ed_e5b5;
/// `register @0 (obj :T, id :Text) -> ()`: obj is pointer 0, id pointer 1.
pub const REGISTRY_REGISTER: u16 = 0;
/// `list @1 () -> (ids :List(Text))`: ids is pointer 0.
pub const REGISTRY_LIST: u16 = 1;
/// `get @2 (id :Text) -> (obj :T)`: id and obj are pointer 0.
pub const REGISTRY_GET: u16 = 2;

/// The worked example's `Counter`, which extends `TeleoMon.T`.
pub const COUNTER: u64 = 0xefc4_4b49_113e_c1b8;
/// `increment @0 (by :Int64) -> (value :Int64)`: by and value are the first
/// data word.
pub const COUNTER_INCREMENT: u16 = 0;

/// Every parameter and result is handled as an untyped pointer.
pub type Any = capnp::any_pointer::Owned;

/// A struct being written, of `DATA` data words and `POINTERS` pointers.
pub struct StructOut<'a, const DATA: u16, const POINTERS: u16>(pub StructBuilder<'a>);

impl<'a, const DATA: u16, const POINTERS: u16> FromPointerBuilder<'a> for StructOut<'a, DATA, POINTERS> {
    fn init_pointer(builder: PointerBuilder<'a>, _length: u32) -> Self {
        StructOut(builder.init_struct(StructSize { data: DATA, pointers: POINTERS }))
    }

    fn get_from_pointer(builder: PointerBuilder<'a>, default: Option<&'a [capnp::Word]>) -> capnp::Result<Self> {
        Ok(StructOut(builder.get_struct(StructSize { data: DATA, pointers: POINTERS }, default)?))
    }
}

/// A struct being read, of whatever size its sender wrote.
pub struct StructIn<'a>(pub StructReader<'a>);

impl<'a> FromPointerReader<'a> for StructIn<'a> {
    fn get_from_pointer(reader: &PointerReader<'a>, default: Option<&'a [capnp::Word]>) -> capnp::Result<Self> {
        Ok(StructIn(reader.get_struct(default)?))
    }
}
