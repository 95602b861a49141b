// jsdom lays nothing out and has no ResizeObserver. This one records what is observed and
// reports only when a test says a size changed.
type Callback = ResizeObserverCallback;

export class FakeResizeObserver implements ResizeObserver {
  static readonly live = new Set<FakeResizeObserver>();
  private readonly callback: Callback;
  private readonly targets = new Set<Element>();

  constructor(callback: Callback) {
    this.callback = callback;
  }

  /** Reports a change of size to every observer of `target` (of anything when omitted). */
  static resize(target?: Element): void {
    for (const observer of [...FakeResizeObserver.live]) {
      if (target === undefined ? observer.targets.size > 0 : observer.targets.has(target)) {
        observer.callback([], observer);
      }
    }
  }

  observe(target: Element): void {
    this.targets.add(target);
    FakeResizeObserver.live.add(this);
  }

  unobserve(target: Element): void {
    this.targets.delete(target);
    if (this.targets.size === 0) FakeResizeObserver.live.delete(this);
  }

  disconnect(): void {
    this.targets.clear();
    FakeResizeObserver.live.delete(this);
  }
}
