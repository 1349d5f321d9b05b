//! monreg-rust-example ID [COUNTER_ID]: a client of monregd that knows it
//! only through its wire contract. It lists the registry, gets the worked
//! example's Counter registered under COUNTER_ID ("example.counter" by
//! default) and increments it by 5, then registers a Counter of its own
//! under ID and serves it, answering the daemon's heartbeat, until SIGTERM
//! or SIGINT. Its entry goes when it exits.
//!
//! Prints "listed ID" per id, "counter VALUE" and "registered" on standard
//! output. Exit status 1 when nothing is registered under COUNTER_ID, 3 when
//! the daemon cannot be reached or a call fails.

mod wire;

use capnp::capability::{Client, Params, Promise, Results, Server};
use capnp::traits::FromPointerReader;
use capnp::Error;
use capnp_rpc::{rpc_twoparty_capnp::Side, twoparty, RpcSystem};
use futures::{AsyncRead, AsyncWrite};
use tokio::signal::unix::{signal, SignalKind};
use tokio_util::compat::{TokioAsyncReadCompatExt, TokioAsyncWriteCompatExt};
use wire::{Any, StructIn, StructOut};

type Reader = Box<dyn AsyncRead + Unpin>;
type Writer = Box<dyn AsyncWrite + Unpin>;

/// The daemon's socket at MONREGD_ADDRESS (default 127.0.0.1:48620):
/// `unix:PATH` or `HOST:PORT`. TLS (`tls:HOST:PORT`) is left out of this
/// example.
async fn connect(address: &str) -> Result<(Reader, Writer), String> {
    if let Some(path) = address.strip_prefix("unix:") {
        let stream = tokio::net::UnixStream::connect(path).await.map_err(|e| format!("{}: {}", address, e))?;
        let (read, write) = stream.into_split();
        return Ok((Box::new(read.compat()), Box::new(write.compat_write())));
    }
    if address.starts_with("tls:") {
        return Err(format!("{}: this example speaks no TLS", address));
    }
    let stream = tokio::net::TcpStream::connect(address).await.map_err(|e| format!("{}: {}", address, e))?;
    // A call is one small message: send it at once.
    stream.set_nodelay(true).map_err(|e| e.to_string())?;
    let (read, write) = stream.into_split();
    Ok((Box::new(read.compat()), Box::new(write.compat_write())))
}

/// A Counter of this process's own, registered with the daemon: anyone may
/// get it and call it, `monreg call` included.
struct Counter {
    value: i64,
}

impl Server for Counter {
    fn dispatch_call(
        &mut self,
        interface_id: u64,
        method_id: u16,
        params: Params<Any>,
        mut results: Results<Any>,
    ) -> Promise<(), Error> {
        if interface_id != wire::COUNTER || method_id != wire::COUNTER_INCREMENT {
            return Promise::err(Error::unimplemented(format!(
                "method {} of interface {:#x} not implemented",
                method_id, interface_id
            )));
        }
        let by = match params.get().and_then(|p| p.get_as::<StructIn>()) {
            Ok(p) => p.0.get_data_field::<i64>(0),
            Err(e) => return Promise::err(e),
        };
        self.value = self.value.wrapping_add(by);
        results.get().init_as::<StructOut<1, 0>>().0.set_data_field::<i64>(0, self.value);
        Promise::ok(())
    }
}

/// A capability as capnp-rpc hands it out: from `bootstrap`, or from
/// `new_client` for a server of this process's.
struct Object {
    client: Client,
}

impl capnp::capability::FromClientHook for Object {
    fn new(hook: Box<dyn capnp::private::capability::ClientHook>) -> Self {
        Object { client: Client::new(hook) }
    }
}

/// What new_client dispatches to: the server itself.
struct Dispatch<S>(S);

impl<S> std::ops::Deref for Dispatch<S> {
    type Target = S;
    fn deref(&self) -> &S {
        &self.0
    }
}

impl<S> std::ops::DerefMut for Dispatch<S> {
    fn deref_mut(&mut self) -> &mut S {
        &mut self.0
    }
}

impl<S: Server> Server for Dispatch<S> {
    fn dispatch_call(&mut self, i: u64, m: u16, p: Params<Any>, r: Results<Any>) -> Promise<(), Error> {
        self.0.dispatch_call(i, m, p, r)
    }
}

impl<S: Server + 'static> capnp::capability::FromServer<S> for Object {
    type Dispatch = Dispatch<S>;
    fn from_server(s: S) -> Dispatch<S> {
        Dispatch(s)
    }
}

/// A call whose only parameter is the text `text`, in pointer 0.
async fn call_with_text(target: &Client, interface: u64, method: u16, text: &str) -> Result<capnp::capability::Response<Any>, Error> {
    let mut request = target.new_call::<Any, Any>(interface, method, None);
    request.get().init_as::<StructOut<0, 1>>().0.get_pointer_field(0).set_text(text);
    request.send().promise.await
}

/// The capability in pointer 0 of a response, if it holds one.
fn capability_in(response: &capnp::capability::Response<Any>) -> Result<Option<Client>, Error> {
    let results = response.get()?.get_as::<StructIn>()?;
    let pointer = results.0.get_pointer_field(0);
    if pointer.is_null() {
        return Ok(None);
    }
    Ok(Some(Client::new(pointer.get_capability()?)))
}

enum Failure {
    Absent(String),
    Broken(String),
}

impl From<Error> for Failure {
    fn from(e: Error) -> Self {
        Failure::Broken(e.to_string())
    }
}

async fn run(id: &str, counter_id: &str) -> Result<(), Failure> {
    let address = std::env::var("MONREGD_ADDRESS").unwrap_or_else(|_| "127.0.0.1:48620".to_string());
    let (reader, writer) = connect(&address).await.map_err(Failure::Broken)?;
    let network = twoparty::VatNetwork::new(reader, writer, Side::Client, Default::default());
    // No bootstrap object of our own: the daemon's heartbeat (a Bootstrap
    // message) is answered by the RPC system with an exception, and any
    // answer proves this process alive.
    let mut rpc = RpcSystem::new(Box::new(network), None);
    let names = rpc.bootstrap::<Object>(Side::Server).client;
    let connection = tokio::task::spawn_local(rpc);

    // The registry, from the name service.
    let found = call_with_text(&names, wire::NAME_SERVICE, wire::NAME_SERVICE_GET, wire::REGISTRY_NAME).await?;
    let registry = capability_in(&found)?.ok_or_else(|| Failure::Broken("no registry published".into()))?;

    // list: every id.
    let listed = registry.new_call::<Any, Any>(wire::REGISTRY, wire::REGISTRY_LIST, None).send().promise.await?;
    let ids = capnp::text_list::Reader::get_from_pointer(&listed.get()?.get_as::<StructIn>()?.0.get_pointer_field(0), None)?;
    let mut sorted: Vec<String> = ids.iter().map(|id| id.map(str::to_string)).collect::<Result<_, _>>()?;
    sorted.sort();
    for id in &sorted {
        println!("listed {}", id);
    }

    // get, then a call on what it gives.
    let got = call_with_text(&registry, wire::REGISTRY, wire::REGISTRY_GET, counter_id).await?;
    let counter = capability_in(&got)?.ok_or_else(|| Failure::Absent(counter_id.to_string()))?;
    let mut increment = counter.new_call::<Any, Any>(wire::COUNTER, wire::COUNTER_INCREMENT, None);
    increment.get().init_as::<StructOut<1, 0>>().0.set_data_field::<i64>(0, 5);
    let incremented = increment.send().promise.await?;
    println!("counter {}", incremented.get()?.get_as::<StructIn>()?.0.get_data_field::<i64>(0));

    // register: an object of this process's own under `id`.
    let own: Object = capnp_rpc::new_client(Counter { value: 0 });
    let mut register = registry.new_call::<Any, Any>(wire::REGISTRY, wire::REGISTRY_REGISTER, None);
    {
        let params = register.get().init_as::<StructOut<0, 2>>().0;
        params.get_pointer_field(0).set_capability(own.client.hook.add_ref());
        params.get_pointer_field(1).set_text(id);
    }
    register.send().promise.await?;
    println!("registered");

    // Serve until a signal, or until the daemon goes.
    let mut term = signal(SignalKind::terminate()).map_err(|e| Failure::Broken(e.to_string()))?;
    let mut int = signal(SignalKind::interrupt()).map_err(|e| Failure::Broken(e.to_string()))?;
    tokio::select! {
        _ = term.recv() => Ok(()),
        _ = int.recv() => Ok(()),
        _ = connection => Err(Failure::Broken("lost the connection to monregd".into())),
    }
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() < 2 || args.len() > 3 {
        eprintln!("usage: monreg-rust-example ID [COUNTER_ID]");
        std::process::exit(2);
    }
    let counter_id = args.get(2).map(String::as_str).unwrap_or("example.counter");
    let runtime = tokio::runtime::Builder::new_current_thread().enable_all().build().expect("a runtime");
    let local = tokio::task::LocalSet::new();
    let status = match local.block_on(&runtime, run(&args[1], counter_id)) {
        Ok(()) => 0,
        Err(Failure::Absent(id)) => {
            eprintln!("monreg-rust-example: nothing registered under \"{}\"", id);
            1
        }
        Err(Failure::Broken(reason)) => {
            eprintln!("monreg-rust-example: {}", reason);
            3
        }
    };
    use std::io::Write;
    let _ = std::io::stdout().flush();
    std::process::exit(status);
}
